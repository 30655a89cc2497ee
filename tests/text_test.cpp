/*
 * Pins down the text helpers byte by byte: splitting on white space, splitting on a separator, and
 * decoding one UTF-8 character. The splitting tests cover empty input, embedded NULs and Unicode
 * spaces, and the decoder test runs a table of valid and invalid sequences.
 */
#include "text.h"

#include <gtest/gtest.h>

TEST(TextSplitFields, WhiteSpaceOfEveryKind) {
    using V = std::vector<std::string>;
    EXPECT_EQ(splitFields(""), V{});
    EXPECT_EQ(splitFields(" \t\r\n\v\f"), V{});
    EXPECT_EQ(splitFields("  a b\tc\r\n"), (V{"a", "b", "c"}));
    // The separators are U+00A0, U+3000, U+2028 and U+0085. The literal is in pieces because a hex
    // escape takes every hex digit after it, so "\xA0b" would be read as one escape.
    EXPECT_EQ(splitFields("a\xC2\xA0"
                          "b\xE3\x80\x80"
                          "c\xE2\x80\xA8"
                          "d\xC2\x85"
                          "e"),
              (V{"a", "b", "c", "d", "e"}));
    // Non-space multibyte characters and invalid bytes stay inside fields.
    EXPECT_EQ(splitFields("\xC3\xA9t\xC3\xA9 \xFF\xC2"), (V{"\xC3\xA9t\xC3\xA9", "\xFF\xC2"}));
    // The length 5 keeps the NUL, which is no white space and stays in its field.
    EXPECT_EQ(splitFields(std::string("a\0b c", 5)), (V{std::string("a\0b", 3), "c"}));
}

TEST(TextSplitAll, KeepsEmptyParts) {
    using V = std::vector<std::string>;
    EXPECT_EQ(splitAll("", ','), V{""});
    // Three separators give four parts, the last one empty.
    EXPECT_EQ(splitAll("a,,b,", ','), (V{"a", "", "b", ""}));
}

// The one decoder behind white-space splitting and JSON escaping: valid sequences of every
// length, and every way a sequence can be invalid.
TEST(TextUtf8, DecodesValidAndRefusesInvalid) {
    // C3 A9 decodes as 3 * 64 + 0x29 = 0xE9. The overlong E0 82 85 would come out as U+0085, a
    // white space, if it were not refused.
    struct Case {
        const char* name;
        std::string bytes;
        uint32_t codePoint;
        size_t length;  // 0 = invalid
    } cases[] = {
        {"ascii", "a", 'a', 1},
        {"nul", std::string(1, '\0'), 0, 1},
        {"two bytes", "\xC3\xA9", 0xE9, 2},
        {"three bytes", "\xE3\x80\x80", 0x3000, 3},
        {"four bytes", "\xF0\x9F\x98\x80", 0x1F600, 4},
        {"highest", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
        {"lone continuation", "\x80", 0, 0},
        {"overlong two", "\xC0\x80", 0, 0},
        {"overlong three", "\xE0\x82\x85", 0, 0},
        {"overlong four", "\xF0\x80\x80\x80", 0, 0},
        {"surrogate", "\xED\xA0\x80", 0, 0},
        {"past U+10FFFF", "\xF4\x90\x80\x80", 0, 0},
        {"cut short", "\xE3\x80", 0, 0},
        {"bad continuation", "\xC3(", 0, 0},
        {"five-byte lead", "\xF8\x88\x80\x80\x80", 0, 0},
    };
    for (const auto& c : cases) {
        Utf8Char ch = decodeUtf8(c.bytes, 0);
        EXPECT_EQ(ch.length, c.length) << c.name;
        if (c.length > 0) {
            EXPECT_EQ(ch.codePoint, c.codePoint) << c.name;
        }
    }
    // Decoding starts where it is told to.
    EXPECT_EQ(decodeUtf8("ab\xC3\xA9", 2).codePoint, 0xE9u);
}
