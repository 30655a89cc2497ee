#include "util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

Fd& Fd::operator=(Fd&& o) noexcept {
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

std::string sysError(std::string_view what, int err) {
    std::string s(what);
    s += ": ";
    s += std::strerror(err);
    return s;
}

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

Result<int64_t> parseInt64(std::string_view s) {
    auto syntax = [&] {
        return Result<int64_t>{0, Error{"parsing \"" + std::string(s) + "\": invalid syntax"}};
    };
    size_t i = 0;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    if (i == s.size()) return syntax();
    // Accumulate as a negative number so that INT64_MIN fits.
    int64_t v = 0;
    bool overflow = false;
    for (; i < s.size(); ++i) {
        char c = s[i];
        if (c < '0' || c > '9') return syntax();
        int d = c - '0';
        if (v < (std::numeric_limits<int64_t>::min() + d) / 10) overflow = true;
        if (!overflow) v = v * 10 - d;
    }
    if (!overflow && !neg && v == std::numeric_limits<int64_t>::min()) overflow = true;
    if (overflow) {
        return {0, Error{"parsing \"" + std::string(s) + "\": value out of range"}};
    }
    return {neg ? v : -v, {}};
}

Result<int64_t> parseInt(std::string_view s, int64_t min, int64_t max) {
    auto r = parseInt64(s);
    if (!r.ok()) return r;
    if (r.value < min || r.value > max) {
        return {0, Error{"out of range [" + std::to_string(min) + "," + std::to_string(max) +
                         "], got " + std::to_string(r.value)}};
    }
    return r;
}

Result<uint16_t> parseUint16(std::string_view s) {
    if (s.empty()) return {0, Error{"parsing \"\": invalid syntax"}};
    uint32_t v = 0;
    bool overflow = false;
    for (char c : s) {
        if (c < '0' || c > '9') {
            return {0, Error{"parsing \"" + std::string(s) + "\": invalid syntax"}};
        }
        if (!overflow) v = v * 10 + static_cast<uint32_t>(c - '0');
        if (v > 65535) overflow = true;
    }
    if (overflow) return {0, Error{"parsing \"" + std::string(s) + "\": value out of range"}};
    return {static_cast<uint16_t>(v), {}};
}

Error mkdirAll(const std::string& dir) {
    if (dir.empty()) return {};
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return Error{sysError("mkdir " + dir, ENOTDIR)};
    }
    // Make the parent first, then this one.
    size_t end = dir.find_last_not_of('/');
    if (end == std::string::npos) return {};  // only slashes: the root
    size_t slash = dir.find_last_of('/', end);
    if (slash != std::string::npos && slash > 0) {
        if (Error e = mkdirAll(dir.substr(0, slash))) return e;
    }
    if (::mkdir(dir.c_str(), 0755) != 0) {
        int err = errno;
        // Lost a race with someone making it, or it exists: fine if it is a directory now.
        if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        return Error{sysError("mkdir " + dir, err)};
    }
    return {};
}

Result<std::string> handleFile(const std::string& path, std::string_view defaultName) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {path, {}};
    if (slash == path.size() - 1) {
        if (Error e = mkdirAll(path)) return {"", e};
        return {path + std::string(defaultName), {}};
    }
    if (Error e = mkdirAll(path.substr(0, slash))) return {"", e};
    return {path, {}};
}

bool checkFileIsExist(const std::string& filename) {
    struct stat st {};
    return !(::stat(filename.c_str(), &st) != 0 && errno == ENOENT);
}

Result<std::string> readFile(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return {"", Error{sysError("open " + path, errno)}};
    std::string out;
    char buf[65536];
    for (;;) {
        long n = readRetry(fd.get(), buf, sizeof buf);
        if (n < 0) return {"", Error{sysError("read " + path, errno)}};
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return {std::move(out), {}};
}

namespace {

// Length of the white-space character at s[i], or 0 when there is none.
size_t spaceLen(std::string_view s, size_t i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    if (c < 0xC2) return 0;
    auto cont = [&](size_t k) {
        return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    };
    if (c < 0xE0) {
        if (!cont(1)) return 0;
        uint32_t cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
        return (cp == 0x85 || cp == 0xA0) ? 2 : 0;
    }
    if (c < 0xF0) {
        if (!cont(1) || !cont(2)) return 0;
        uint32_t cp = ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
                      (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
        bool space = cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
                     cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
        return space ? 3 : 0;
    }
    return 0;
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
            ++i;
        }
    }
    if (inField) out.emplace_back(s.substr(start));
    return out;
}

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
