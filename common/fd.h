#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "result.h"

// Owns one file descriptor; move-only, closes on destruction.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset();
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_ = -1;
};

// Writes all of data, retrying on EINTR and short writes.
[[nodiscard]] Error writeAll(int fd, std::string_view data);
// read(2) retried on EINTR; returns the byte count, 0 at end, -1 with errno set.
[[nodiscard]] long readRetry(int fd, char* buf, size_t n);

// open(2) that never follows a symbolic link at path (O_NOFOLLOW and O_CLOEXEC are added):
// a file the process fills must not be redirected onto another one. Errors name the file as
// "<what> <path>" and the reason.
Result<Fd> openNoFollow(const std::string& path, int flags, mode_t mode, std::string_view what);
