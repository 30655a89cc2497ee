#pragma once

#include <string_view>

// The process-wide logger: every line goes to standard error as
// "YYYY/MM/DD hh:mm:ss <message>\n", written in one piece.

// printf-style message; a line feed is added when the message lacks one.
void logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The message as it stands: nothing in it is read as a placeholder.
void logVerbatim(std::string_view msg);
// Writes the line, then ends the process at once with status 1 (no cleanup).
[[noreturn]] void fatalf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void fatalVerbatim(std::string_view msg);
