#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Where a password sits in the manager's own command line, so that the process list can stop
// showing it: `value` is the byte in words[word] where the secret begins.
struct SecretSpan {
    size_t word = 0;
    size_t value = 0;
};

// Finds the values of the password options in the words after the program name, in every form
// the parser accepts: "--password=x", "--password x", a unique prefix such as "--pass=x",
// "-Px" and "-P x".
std::vector<SecretSpan> findSecretValues(const std::vector<std::string>& words);

// Overwrites those values in argv itself: at most eight stars, the rest NUL bytes, as ps shows it.
void maskSecretArgs(int argc, char** argv);
