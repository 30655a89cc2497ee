/*
 * Turns option text into durations, byte sizes and flags, and collects the QUOREL_ environment
 * variables that stand in for options. The number parsers read a run of digits, then take the
 * whole rest as the unit, so signs, fractions, spaces and compound forms are refused. Both check
 * the limit before multiplying. Failures come back as an Error in the Result.
 */
#include "cli/values.h"

#include <unistd.h>

#include <cstdint>
#include <string>

#include "escape.h"
#include "numbers.h"

// "5m" gives 5 * 60000 = 300000, and a bare "5" means seconds, so 5000. Units are case-sensitive,
// and "1h30m" fails because "h30m" is no unit.
Result<int64_t> parseDurationMs(std::string_view s) {
    auto fail = [&](std::string_view why) {
        // Appended piece by piece: g++ 12 sees a false overlap in "..." + std::string&&.
        std::string msg = "\"";
        msg += printable(s);
        msg += "\" ";
        msg += why;
        return Result<int64_t>{0, Error{std::move(msg)}};
    };
    size_t i = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == 0) return fail("is not a duration");
    // A year is far past any migration's patience; more only risks overflow.
    auto n = parseInt(s.substr(0, i), 0, 366LL * 24 * 3600 * 1000);
    // Only digits get this far, so a failure here means the number is above the limit.
    if (!n.ok()) return fail("is too long");
    std::string_view unit = s.substr(i);
    int64_t mult = 0;
    if (unit == "ms")
        mult = 1;
    else if (unit.empty() || unit == "s")
        mult = 1000;
    else if (unit == "m")
        mult = 60 * 1000;
    else if (unit == "h")
        mult = 3600 * 1000;
    else
        return fail("has an unknown unit (ms, s, m, h)");
    // The first limit ignored the unit; this one divides it by the unit, so the product cannot
    // overflow. For hours it is 8784: "8784h" passes, "8785h" does not.
    if (n.value > 366LL * 24 * 3600 * 1000 / mult) return fail("is too long");
    return {n.value * mult, {}};
}

// Units are powers of 1024 in either case: "64MB" gives 64 * 1048576 = 67108864. Zero is refused,
// as the lower bound is 1.
Result<uint64_t> parseByteSize(std::string_view s) {
    auto fail = [&](std::string_view why) {
        std::string msg(1, '"');
        msg.append(s).append("\" ").append(why);
        return Result<uint64_t>{0, Error{std::move(msg)}};
    };
    size_t i = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == 0) return fail("is not a size");
    auto n = parseInt(s.substr(0, i), 1, INT64_MAX);
    if (!n.ok()) return {0, n.err};
    std::string unit;
    for (char c : s.substr(i)) unit += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    uint64_t mult = 0;
    if (unit.empty() || unit == "b")
        mult = 1;
    else if (unit == "k" || unit == "kb")
        mult = 1ULL << 10;
    else if (unit == "m" || unit == "mb")
        mult = 1ULL << 20;
    else if (unit == "g" || unit == "gb")
        mult = 1ULL << 30;
    else
        return fail("has an unknown unit");
    auto v = static_cast<uint64_t>(n.value);
    // With "g" the largest number that passes is 17179869183; one more would wrap around to 0.
    if (v > UINT64_MAX / mult) return fail("is too large");
    return {v * mult, {}};
}

// Picks the largest unit that divides the value exactly, so nothing is rounded: 600000 gives
// "10m", 5400000 "90m", 1500 "1500ms". Zero skips the first two tests and gives "0s".
std::string formatDuration(int64_t ms) {
    if (ms > 0 && ms % 3600000 == 0) return std::to_string(ms / 3600000) + "h";
    if (ms > 0 && ms % 60000 == 0) return std::to_string(ms / 60000) + "m";
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
    return std::to_string(ms) + "ms";
}

namespace {

constexpr std::string_view kPrefix = "QUOREL_";

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return out;
}

}  // namespace

OptionEnvironment OptionEnvironment::fromProcess() {
    OptionEnvironment env;
    for (char** e = environ; e && *e; ++e) env.add(*e);
    return env;
}

// Splits at the first '=', so a value may itself contain '='. A repeated name keeps the last
// value.
void OptionEnvironment::add(std::string_view entry) {
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos || !entry.starts_with(kPrefix)) return;
    vars_[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
}

// "--target-tls" becomes "QUOREL_TARGET_TLS".
std::string OptionEnvironment::variableFor(std::string_view option) {
    while (option.starts_with('-')) option.remove_prefix(1);
    std::string name(kPrefix);
    for (char c : option) {
        if (c == '-')
            name += '_';
        else
            name += static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    }
    return name;
}

// A variable set to nothing yields an empty string, not nullopt, so callers can tell it from an
// unset one.
std::optional<std::string> OptionEnvironment::valueFor(std::string_view option) const {
    auto it = vars_.find(variableFor(option));
    if (it == vars_.end()) return std::nullopt;
    return it->second;
}

// Case does not matter. Other text, the empty string included, is an error, so a misspelt value is
// not taken as off.
Result<bool> parseFlagValue(std::string_view value) {
    const std::string v = lower(value);
    if (v == "1" || v == "true" || v == "yes") return {true, {}};
    if (v == "0" || v == "false" || v == "no") return {false, {}};
    std::string msg = "\"";
    msg += printable(value);
    msg += "\" is no flag value (1, true, yes; 0, false, no)";
    return {false, Error{std::move(msg)}};
}
