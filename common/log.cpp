#include "log.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "fd.h"

namespace {

// One lock so that concurrent messages never interleave, also past the pipe's atomic size.
std::mutex& logMutex() {
    static std::mutex m;
    return m;
}

std::string formatArgs(const char* fmt, va_list ap) {
    va_list copy;
    va_copy(copy, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
    return out;
}

}  // namespace

void logVerbatim(std::string_view msg) {
    char stamp[32];
    time_t now = time(nullptr);
    struct tm tm {};
    localtime_r(&now, &tm);
    size_t n = strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);

    std::string line;
    line.reserve(n + msg.size() + 1);
    line.append(stamp, n);
    line.append(msg);
    if (msg.empty() || msg.back() != '\n') line.push_back('\n');

    std::lock_guard<std::mutex> lock(logMutex());
    (void)writeAll(STDERR_FILENO, line);  // nowhere left to report a failed log write
}

void logf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string msg = formatArgs(fmt, ap);
    va_end(ap);
    logVerbatim(msg);
}

void fatalVerbatim(std::string_view msg) {
    logVerbatim(msg);
    // _exit: no static destructors or atexit handlers that could wait on other threads.
    _exit(1);
}

void fatalf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string msg = formatArgs(fmt, ap);
    va_end(ap);
    fatalVerbatim(msg);
}
