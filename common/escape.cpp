/*
 * Turns outside bytes into text fit for a log line or a JSON document. Both functions walk the
 * input once and append to a new string, escaping what the target format can't hold.
 */
#include "escape.h"

#include <cstdio>

#include "sync_contract.h"
#include "text.h"

std::string printable(std::string_view s, size_t max) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // The limit is tested on the output before each byte, so an escape is never cut in half.
        // With max 200, an escape begun at length 199 ends at 203, and "..." makes 206.
        if (out.size() >= max) {
            out += "...";
            break;
        }
        auto c = static_cast<unsigned char>(s[i]);
        // Outside text must never read as the tool's done marker, so its first byte is escaped.
        bool marker = s.substr(i).starts_with(kSyncDoneMarker);
        if (c == '\\') {
            out += "\\\\";
        } else if (c >= 0x20 && c < 0x7f && !marker) {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string jsonString(std::string_view s) {
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
            ++i;
        } else if (size_t n = decodeUtf8(s, i).length) {
            out.append(s.substr(i, n));
            i += n;
        } else {
            // Only one byte is skipped, so decoding resumes at the very next byte and every bad
            // byte gets its own replacement.
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    out += '"';
    return out;
}
