/*
 * Parses decimal text strictly: the whole string must be a number, and a failure returns 0 with an
 * error. Digits are still checked after an overflow, so malformed text is reported as a syntax
 * error even when it is also too long.
 */
#include "numbers.h"

#include <limits>
#include <string>

Result<int64_t> parseInt64(std::string_view s) {
    auto syntax = [&] {
        return Result<int64_t>{0, Error{"parsing \"" + std::string(s) + "\": invalid syntax"}};
    };
    size_t i = 0;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    if (i == s.size()) return syntax();
    // Accumulate as a negative number so that INT64_MIN fits.
    int64_t v = 0;
    bool overflow = false;
    for (; i < s.size(); ++i) {
        char c = s[i];
        if (c < '0' || c > '9') return syntax();
        int d = c - '0';
        // Tests v * 10 - d against the minimum without computing it. At v = -922337203685477580 a
        // digit 8 just reaches INT64_MIN, while 9 makes the limit -922337203685477579 and sets
        // overflow.
        if (v < (std::numeric_limits<int64_t>::min() + d) / 10) overflow = true;
        if (!overflow) v = v * 10 - d;
    }
    // 9223372036854775808 without a minus gets this far, but its negation doesn't fit.
    if (!overflow && !neg && v == std::numeric_limits<int64_t>::min()) overflow = true;
    if (overflow) {
        return {0, Error{"parsing \"" + std::string(s) + "\": value out of range"}};
    }
    return {neg ? v : -v, {}};
}

Result<int64_t> parseInt(std::string_view s, int64_t min, int64_t max) {
    auto r = parseInt64(s);
    if (!r.ok()) return r;
    if (r.value < min || r.value > max) {
        return {0, Error{"out of range [" + std::to_string(min) + "," + std::to_string(max) +
                         "], got " + std::to_string(r.value)}};
    }
    return r;
}

Result<uint16_t> parseUint16(std::string_view s) {
    if (s.empty()) return {0, Error{"parsing \"\": invalid syntax"}};
    uint32_t v = 0;
    bool overflow = false;
    for (char c : s) {
        if (c < '0' || c > '9') {
            return {0, Error{"parsing \"" + std::string(s) + "\": invalid syntax"}};
        }
        // v stops growing once past 65535, so it never exceeds 655359 and can't wrap.
        if (!overflow) v = v * 10 + static_cast<uint32_t>(c - '0');
        if (v > 65535) overflow = true;
    }
    if (overflow) return {0, Error{"parsing \"" + std::string(s) + "\": value out of range"}};
    return {static_cast<uint16_t>(v), {}};
}
