/*
 * Decodes UTF-8 and splits text, either at runs of white space or at one separator byte.
 * splitFields asks spaceLen at each position, which decodes the character there and tests its code
 * point. splitAll compares plain bytes and decodes nothing.
 */
#include "text.h"

// i must be below s.size(), since the first byte is read unchecked. E2 80 A8 builds 0x2, then
// 0x80, then 0x2028, with length 3.
Utf8Char decodeUtf8(std::string_view s, size_t i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return {c, 1};
    size_t n;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
        n = 2, cp = c & 0x1Fu;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3, cp = c & 0x0Fu;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4, cp = c & 0x07u;
    } else {
        return {};
    }
    if (i + n > s.size()) return {};
    for (size_t k = 1; k < n; ++k) {
        auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) return {};
        cp = (cp << 6) | (cc & 0x3Fu);
    }
    // Indexed by length: C0 A0 decodes to 0x20, below the 0x80 that two bytes need, so it is
    // refused as overlong.
    static const uint32_t minFor[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < minFor[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
    return {cp, n};
}

bool isUnicodeSpace(uint32_t cp) {
    return cp == ' ' || (cp >= '\t' && cp <= '\r') || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

namespace {

// Length of the white-space character at s[i], or 0 when there is none.
size_t spaceLen(std::string_view s, size_t i) {
    Utf8Char ch = decodeUtf8(s, i);
    return ch.length > 0 && isUnicodeSpace(ch.codePoint) ? ch.length : 0;
}

}  // namespace

std::vector<std::string> splitFields(std::string_view s) {
    std::vector<std::string> out;
    size_t i = 0, start = 0;
    bool inField = false;
    while (i < s.size()) {
        size_t n = spaceLen(s, i);
        if (n > 0) {
            if (inField) out.emplace_back(s.substr(start, i - start));
            inField = false;
            i += n;
        } else {
            if (!inField) start = i;
            inField = true;
            // One byte at a time is enough: a continuation byte decodes to length 0, so the middle
            // of a character never ends a field.
            ++i;
        }
    }
    if (inField) out.emplace_back(s.substr(start));
    return out;
}

// An empty s gives one empty part, and "a>" split at '>' gives "a" and "".
std::vector<std::string> splitAll(std::string_view s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t pos = s.find(sep, start);
        if (pos == std::string_view::npos) {
            out.emplace_back(s.substr(start));
            return out;
        }
        out.emplace_back(s.substr(start, pos - start));
        start = pos + 1;
    }
}
