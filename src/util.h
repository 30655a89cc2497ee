#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// An error is its text; the empty text means success.
struct Error {
    std::string msg;
    explicit operator bool() const { return !msg.empty(); }
};

template <class T>
struct [[nodiscard]] Result {
    T value{};
    Error err;
    bool ok() const { return !err; }
};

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

// "<what>: <strerror(err)>", the form every wrapped system error takes.
std::string sysError(std::string_view what, int err);

// Writes all of data, retrying on EINTR and short writes.
[[nodiscard]] Error writeAll(int fd, std::string_view data);
// read(2) retried on EINTR; returns the byte count, 0 at end, -1 with errno set.
[[nodiscard]] long readRetry(int fd, char* buf, size_t n);

// Signed 64-bit decimal: optional sign, digits only. Errors name the text and say
// whether its syntax or its range was wrong.
Result<int64_t> parseInt64(std::string_view s);
// parseInt64, then the range [min, max].
Result<int64_t> parseInt(std::string_view s, int64_t min, int64_t max);
// Unsigned 16-bit decimal: digits only, no sign.
Result<uint16_t> parseUint16(std::string_view s);

// Makes sure the directory of a log or pid path exists; returns the path to use.
// A path ending in "/" gets defaultName appended.
Result<std::string> handleFile(const std::string& path, std::string_view defaultName);
// mkdir -p with mode 0755 (less umask); an existing directory counts as made.
[[nodiscard]] Error mkdirAll(const std::string& dir);
// True unless stat(2) on the name fails with ENOENT.
bool checkFileIsExist(const std::string& filename);
// Whole-file read.
Result<std::string> readFile(const std::string& path);

// Splits at runs of white space (ASCII and the other Unicode white-space characters, UTF-8).
std::vector<std::string> splitFields(std::string_view s);
// Splits at every occurrence of sep; empty parts are kept.
std::vector<std::string> splitAll(std::string_view s, char sep);
