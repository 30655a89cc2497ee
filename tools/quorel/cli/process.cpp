/*
 * Keeps to one running copy per pid file by means of an advisory lock, and blanks secret option
 * values in the argument vector in place. The two jobs share no state. The lock, not the file's
 * existence or content, decides who may run; the pid inside only serves the error shown to a
 * second starter.
 */
#include "cli/process.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <thread>

#include "cli/options.h"
#include "escape.h"

namespace {

constexpr size_t kMaskStars = 8;

// The pid the lock holder wrote; it writes right after taking the lock, so a moment's wait
// covers a reader that came in between.
std::string holderPid(const Fd& fd) {
    // At most 20 reads 10 ms apart, so a second starter waits about 200 ms before it reports
    // "unknown".
    for (int attempt = 0; attempt < 20; ++attempt) {
        char buf[32];
        // Reading at offset 0 leaves the descriptor's own position alone, so each attempt sees the
        // file from its start.
        ssize_t n = ::pread(fd.get(), buf, sizeof buf, 0);
        std::string text(buf, n > 0 ? static_cast<size_t>(n) : 0);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        if (!text.empty()) return printable(text);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "unknown";
}

}  // namespace

Result<Fd> lockPidFile(const std::string& path) {
    auto fd = openNoFollow(path, O_RDWR | O_CREAT, 0644, "pid file");
    if (!fd.ok()) return fd;
    struct stat st {};
    if (::fstat(fd.value.get(), &st) != 0) {
        return {Fd(), Error{sysError("stat pid file " + path, errno)}};
    }
    // Checked before the truncation and the write below, so a device or FIFO at this path is
    // refused and not written to.
    if (!S_ISREG(st.st_mode)) return {Fd(), Error{"pid file " + path + " is not a regular file"}};
    // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting for the holder.
    // The kernel drops the lock when its holder dies, so a leftover pid file does not block the
    // next start.
    if (::flock(fd.value.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) return {Fd(), Error{sysError("lock pid file " + path, errno)}};
        return {Fd(), Error{"another quorel sync (pid " + holderPid(fd.value) +
                            ") holds the pid file " + path + ": not starting a second one"}};
    }
    // Truncated only now: until the lock was ours the file named the tool that held it.
    if (::ftruncate(fd.value.get(), 0) != 0) {
        return {Fd(), Error{sysError("truncate pid file " + path, errno)}};
    }
    // The trailing newline is what holderPid strips again.
    if (Error e = writeAll(fd.value.get(), std::to_string(::getpid()) + "\n")) {
        return {Fd(), Error{"write pid file " + path + ": " + e.msg}};
    }
    return fd;
}

// The values are destroyed here, so they must have been copied out of argv before this runs.
void maskSecretArgs(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string_view word = argv[i];
        size_t eq = word.find('=');
        if (word.rfind("--", 0) != 0 || eq == std::string_view::npos) continue;
        if (!isSecretOption(word.substr(0, eq))) continue;
        char* value = argv[i] + eq + 1;
        size_t len = word.size() - eq - 1;
        size_t stars = std::min(len, kMaskStars);
        std::memset(value, '*', stars);
        // A 12-character value becomes 8 stars and 4 NULs, a 3-character one just 3 stars; the
        // write never goes past the value's own end.
        std::memset(value + stars, '\0', len - stars);
    }
}
