#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// One character read from UTF-8: its code point and its length in bytes.
struct Utf8Char {
    uint32_t codePoint = 0;
    size_t length = 0;  // 0: the bytes at that place are no valid UTF-8
};

// Decodes the character at s[i]. Overlong forms, surrogates, code points past U+10FFFF and
// sequences cut short are invalid.
Utf8Char decodeUtf8(std::string_view s, size_t i);
// The Unicode white-space characters: ASCII's six and U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000.
bool isUnicodeSpace(uint32_t codePoint);

// Splits at runs of white space (ASCII and the other Unicode white-space characters, UTF-8).
std::vector<std::string> splitFields(std::string_view s);
// Splits at every occurrence of sep; empty parts are kept.
std::vector<std::string> splitAll(std::string_view s, char sep);
