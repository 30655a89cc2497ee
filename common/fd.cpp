/*
 * Implements the owning descriptor's move and close, and the read, write and open helpers built on
 * raw system calls. The helpers hide interrupted calls and report other failures to the caller.
 */
#include "fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

Fd& Fd::operator=(Fd&& o) noexcept {
    // Without this test, a self-move would close the descriptor it is meant to keep.
    if (this != &o) {
        reset();
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

void Fd::reset() {
    // close(2) is not retried on EINTR: on Linux the descriptor is gone either way.
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

// On failure, part of data may already be written. EAGAIN counts as a failure too, so a
// non-blocking descriptor can fail halfway.
Error writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error{std::strerror(errno)};
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

long readRetry(int fd, char* buf, size_t n) {
    for (;;) {
        ssize_t r = ::read(fd, buf, n);
        if (r < 0 && errno == EINTR) continue;
        return r;
    }
}

Result<Fd> openNoFollow(const std::string& path, int flags, mode_t mode, std::string_view what) {
    Fd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.valid()) return {std::move(fd), {}};
    // Saved at once, because the string building and lstat below may change errno.
    int err = errno;
    const std::string name = std::string(what) + " " + path;
    struct stat st {};
    // With O_EXCL a link is refused as EEXIST, without it as ELOOP.
    bool link =
        err == ELOOP || (err == EEXIST && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode));
    if (link) return {Fd(), Error{name + " is a symbolic link: refusing to follow it"}};
    if (err == EEXIST) return {Fd(), Error{name + " exists already: it must be a new file"}};
    return {Fd(), Error{sysError("open " + name, err)}};
}
