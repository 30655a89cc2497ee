/*
 * Table tests for two integer parsers, parseInt with caller-given bounds and parseUint16, each run
 * over accepted and rejected spellings.
 */
#include "numbers.h"

#include <gtest/gtest.h>

#include <string>

TEST(NumbersParseInt, Table) {
    struct Case {
        std::string s;
        // Both bounds are inclusive: with 1 and 1024, the inputs "1" and "1024" pass while "0" is
        // refused.
        int64_t min, max;
        // Compared only in rows that expect success, so the 0 in failing rows is not checked.
        int64_t want;
        // The exact text is compared. A number outside min and max is reported with the bounds,
        // but one that does not fit int64_t is reported with the quoted input:
        // 9223372036854775808, one above INT64_MAX, gives "value out of range" even though the
        // bounds are 0 and 10.
        std::string err;  // "" = success
    } cases[] = {
        {"1", 1, 1024, 1, ""},
        {"+8", 1, 1024, 8, ""},
        {"0008", 1, 1024, 8, ""},
        {"1024", 1, 1024, 1024, ""},
        {"0", 1, 1024, 0, "out of range [1,1024], got 0"},
        {"-5", 1, 1024, 0, "out of range [1,1024], got -5"},
        {"524288001", 1, 524288000, 0, "out of range [1,524288000], got 524288001"},
        {"", 1, 10, 0, "parsing \"\": invalid syntax"},
        {"abc", 1, 10, 0, "parsing \"abc\": invalid syntax"},
        {" 1", 1, 10, 0, "parsing \" 1\": invalid syntax"},
        {"1 ", 1, 10, 0, "parsing \"1 \": invalid syntax"},
        {"0x10", 1, 100, 0, "parsing \"0x10\": invalid syntax"},
        {"+", 1, 10, 0, "parsing \"+\": invalid syntax"},
        {"--1", -10, 10, 0, "parsing \"--1\": invalid syntax"},
        {"**", 0, 1023, 0, "parsing \"**\": invalid syntax"},
        {"9223372036854775807", 0, INT64_MAX, INT64_MAX, ""},
        {"-9223372036854775808", INT64_MIN, 0, INT64_MIN, ""},
        {"9223372036854775808", 0, 10, 0, "parsing \"9223372036854775808\": value out of range"},
        {"-9223372036854775809", 0, 10, 0, "parsing \"-9223372036854775809\": value out of range"},
        {"99999999999999999999", 0, 10, 0, "parsing \"99999999999999999999\": value out of range"},
    };
    for (const auto& c : cases) {
        auto r = parseInt(c.s, c.min, c.max);
        // Checked for successful rows too, where the message must be empty.
        EXPECT_EQ(r.err.msg, c.err) << c.s;
        if (c.err.empty()) {
            EXPECT_EQ(r.value, c.want) << c.s;
        }
    }
}

// Stricter than parseInt about signs: "+1" is refused here, while leading zeros still pass, as in
// "065535". The limit is 65535, so 65536 fails.
TEST(NumbersParseUint16, Table) {
    struct Case {
        std::string s;
        bool ok;
    } cases[] = {{"0", true},      {"16383", true},
                 {"65535", true},  {"065535", true},
                 {"65536", false}, {"+1", false},
                 {"-1", false},    {"", false},
                 {"1a", false},    {"99999999999999999999999", false}};
    for (const auto& c : cases) EXPECT_EQ(parseUint16(c.s).ok(), c.ok) << c.s;
}
