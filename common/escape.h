#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Key names and other outside bytes made safe for one log line: printable ASCII stays, a
// backslash doubles, every other byte becomes \xNN; longer than max ends in "...". The first
// byte of the sync tool's done marker becomes \xNN too, so outside text never holds it.
std::string printable(std::string_view s, size_t max = 200);
// A JSON string literal, quotes included; bytes that are not valid UTF-8 become U+FFFD.
std::string jsonString(std::string_view s);
