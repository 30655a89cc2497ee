/*
 * Checks two ways of making arbitrary bytes presentable: printable yields visible ASCII of limited
 * length, and jsonString yields a quoted JSON string.
 */
#include "escape.h"

#include <gtest/gtest.h>

#include <string>

TEST(EscapePrintable, Table) {
    // The limit applies to the input: "abcdef" with 3 gives "abc...", while "abc" fits and gets no
    // dots. Backslashes are doubled, so input that looks like an escape stays distinguishable.
    struct Case {
        std::string in;
        size_t max;
        std::string out;
    } cases[] = {
        {"plain key:1", 200, "plain key:1"},
        {std::string("a\0\\\xff", 4), 200, "a\\x00\\\\\\xff"},
        {"line\r\nfeed\t", 200, "line\\x0d\\x0afeed\\x09"},
        {"\xC3\xA9", 200, "\\xc3\\xa9"},
        {"abcdef", 3, "abc..."},
        {"abc", 3, "abc"},
        {"", 200, ""},
        // Outside text never holds the sync tool's done marker.
        {"x sync rdb done", 200, "x \\x73ync rdb done"},
        {"sync rdb donesync rdb done", 200, "\\x73ync rdb done\\x73ync rdb done"},
        {"sync rdb don", 200, "sync rdb don"},
        {"SYNC RDB DONE", 200, "SYNC RDB DONE"},
        {"\\x73ync rdb done", 200, "\\\\x73ync rdb done"},
    };
    for (const auto& c : cases) EXPECT_EQ(printable(c.in, c.max), c.out) << c.in;
}

TEST(EscapeJson, Table) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"", "\"\""},
        {"h\xC3\xA9llo", "\"h\xC3\xA9llo\""},
        {"q\"b\\", "\"q\\\"b\\\\\""},
        {"\n\x01\x1f", "\"\\u000a\\u0001\\u001f\""},
        {"\x7f", "\"\x7f\""},
        {"a\xff", "\"a\xEF\xBF\xBD\""},
        {"\xC0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},  // overlong NUL: two bad bytes
        {"\xE3\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},  // cut short
        {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
    };
    for (const auto& c : cases) EXPECT_EQ(jsonString(c.in), c.out) << c.in;
}
