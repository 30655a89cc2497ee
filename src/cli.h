#pragma once

#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// One option-table value: absent, a flag or command word, or a text.
using ParamValue = std::variant<std::monostate, bool, std::string>;
// Long option name with its dashes (or a command word) to its value.
using ParamMap = std::map<std::string, ParamValue>;

inline bool hasText(const ParamMap& m, const std::string& key) {
    auto it = m.find(key);
    return it != m.end() && std::holds_alternative<std::string>(it->second);
}
inline const std::string& textOf(const ParamMap& m, const std::string& key) {
    return std::get<std::string>(m.at(key));
}

extern const char* const kUsage;
extern const char* const kVersion;

// What parsing the command line comes to: either a table, or text for standard
// output and the status to exit with (help, version, usage errors).
struct ParseOutcome {
    bool matched = false;
    ParamMap params;
    std::string out;
    int status = 0;
    std::string error;  // a fault in the usage text itself
};

// Parses the words after the program name against the usage text.
ParseOutcome parseArgs(const std::vector<std::string>& args);

// Maps one of the parser's argument-error texts to the text users see; "" for the rest.
std::string mapUsageError(std::string_view what);
