/*
 * File helpers that report failures as Error or Result values with the system's reason in the
 * text. Preparing a log or pid path relies on the recursive directory maker, which works from the
 * outermost missing parent inwards.
 */
#include "util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "fd.h"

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
    // Searching from end skips trailing slashes: for "a/b//" end is 2 and slash is 1, so the
    // parent is "a". The recursion stops at a name without a slash or directly under the root.
    size_t slash = dir.find_last_of('/', end);
    if (slash != std::string::npos && slash > 0) {
        if (Error e = mkdirAll(dir.substr(0, slash))) return e;
    }
    if (::mkdir(dir.c_str(), 0755) != 0) {
        // Saved because the stat below may overwrite errno.
        int err = errno;
        // Lost a race with someone making it, or it exists: fine if it is a directory now.
        if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        return Error{sysError("mkdir " + dir, err)};
    }
    return {};
}

Result<std::string> handleFile(const std::string& path, std::string_view defaultName) {
    size_t slash = path.rfind('/');
    // A bare name lies in the working directory, so there is nothing to make.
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
    // Other failures, such as a denied search permission, count as existing.
    return !(::stat(filename.c_str(), &st) != 0 && errno == ENOENT);
}

Result<std::string> readFile(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return {"", Error{sysError("open " + path, errno)}};
    std::string out;
    char buf[65536];
    for (;;) {
        // Zero means end of file; a negative count drops what was read so far.
        long n = readRetry(fd.get(), buf, sizeof buf);
        if (n < 0) return {"", Error{sysError("read " + path, errno)}};
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return {std::move(out), {}};
}
