#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "result.h"

// Option values as they are written: durations, byte sizes, flags; and the environment
// variables that stand for options.

// "90s", "10m", "1h", "500ms", "30" (seconds): a duration in milliseconds.
Result<int64_t> parseDurationMs(std::string_view s);

// A duration as the options take it: "10m", "3s", "250ms".
std::string formatDuration(int64_t ms);

// "1gb", "512mb", "64k", "1048576": a byte count with an optional binary unit.
Result<uint64_t> parseByteSize(std::string_view s);

// Options given in the environment: QUOREL_<NAME> for --<name>, upper case with dashes as
// underscores (QUOREL_TARGET_TIMEOUT for --target-timeout), so that the tools a manager starts
// inherit them. The command line wins over the environment.
class OptionEnvironment {
  public:
    OptionEnvironment() = default;
    // The process's own QUOREL_* variables.
    static OptionEnvironment fromProcess();
    // "NAME=value" entries, as environ holds them; those without QUOREL_ are left out.
    void add(std::string_view entry);

    // The variable that stands for an option: "--from-tls" -> "QUOREL_FROM_TLS".
    static std::string variableFor(std::string_view option);
    // The value of the variable for option, if set.
    std::optional<std::string> valueFor(std::string_view option) const;

  private:
    std::map<std::string, std::string, std::less<>> vars_;
};

// A flag's value in the environment: 1, true, yes (on) or 0, false, no (off), in any case.
Result<bool> parseFlagValue(std::string_view value);
