#pragma once

#include <optional>
#include <string>
#include <vector>

// What quorel prints on standard output, with exit status 0, instead of running: help when
// "--help" is among the words (for the sub-command named first, or for both), the version
// when "--version" is the first word. Nothing for every other command line.
std::optional<std::string> helpOrVersion(const std::vector<std::string>& args);

// One line for a command line that names no sub-command.
std::string usageErrorLine();
