#include "wire/resp_conn.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "escape.h"
#include "wire/netio.h"

namespace {

constexpr size_t kReadChunk = 256 * 1024;
// After a large reply the buffer shrinks back to this, so one big value does not pin memory.
constexpr size_t kKeepBuffer = 4 * kReadChunk;

Error setTimeouts(const Fd& fd, int sec) {
    timeval tv{sec, 0};
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) < 0 ||
        ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) < 0) {
        return Error{sysError("setsockopt", errno)};
    }
    return {};
}

}  // namespace

Result<RespConn> RespConn::open(const std::string& addr, const std::string& role,
                                const Options& opts) {
    RespConn c;
    c.addr_ = addr;
    c.name_ = role + " " + addr;
    auto fd = connectTcp(addr, opts.connectTimeoutMs);
    if (!fd.ok()) return {{}, fd.err.within(role)};
    c.fd_ = std::move(fd.value);
    if (Error e = setTimeouts(c.fd_, opts.ioTimeoutSec)) return {{}, e.within(c.name_)};
    if (!opts.password.empty()) {
        auto r = c.call({"AUTH", opts.password});
        if (!r.ok()) return {{}, r.err};
    }
    auto r = c.call({"PING"});
    if (!r.ok()) return {{}, r.err};
    return {std::move(c), {}};
}

void RespConn::append(std::initializer_list<std::string_view> args) {
    args_.assign(args);
    appendCommand(out_, args_);
}

Error RespConn::flush() {
    std::string_view rest = out_;
    while (!rest.empty()) {
        ssize_t n = ::write(fd_.get(), rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return Error{name_ + ": took no commands for too long", ErrorKind::Timeout};
        if (n < 0 && (errno == EPIPE || errno == ECONNRESET)) return closed(errno);
        if (n < 0) return Error{sysError("write " + name_, errno), ErrorKind::Io};
        rest.remove_prefix(static_cast<size_t>(n));
    }
    out_.clear();
    return {};
}

// However the end shows (end of stream, reset, broken pipe), it reads the same.
Error RespConn::closed(int err) const {
    if (err == 0) return Error{name_ + " closed the connection", ErrorKind::Closed};
    return Error{name_ + " closed the connection (" + std::strerror(err) + ")", ErrorKind::Closed};
}

Error RespConn::fill() {
    if (pos_ == end_) {
        pos_ = end_ = 0;
        if (in_.size() > kKeepBuffer) std::string(kReadChunk, '\0').swap(in_);
    } else if (pos_ > 0 && (end_ == in_.size() || pos_ >= in_.size() / 2)) {
        std::memmove(in_.data(), in_.data() + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
    }
    if (in_.size() - end_ < kReadChunk / 4) in_.resize(std::max(kReadChunk, in_.size() * 2));
    long n = readRetry(fd_.get(), in_.data() + end_, in_.size() - end_);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return Error{name_ + ": no reply for too long", ErrorKind::Timeout};
    if (n < 0 && errno == ECONNRESET) return closed(errno);
    if (n < 0) return Error{sysError("read " + name_, errno), ErrorKind::Io};
    if (n == 0) return closed(0);
    end_ += static_cast<size_t>(n);
    return {};
}

Error RespConn::read(Reply& out) {
    for (;;) {
        auto used = parseReply(std::string_view(in_.data() + pos_, end_ - pos_), out);
        if (!used.ok()) return Error{name_ + ": " + used.err.msg, ErrorKind::Protocol};
        if (used.value > 0) {
            pos_ += used.value;
            return {};
        }
        if (Error e = fill()) return e;
    }
}

Result<Reply> RespConn::call(std::initializer_list<std::string_view> args) {
    append(args);
    if (Error e = flush()) return {{}, e};
    Reply r;
    if (Error e = read(r)) return {{}, e};
    if (r.isError()) {
        std::string cmd(args.size() > 0 ? *args.begin() : std::string_view());
        return {{},
                Error{name_ + ": " + printable(cmd) + " refused: " + printable(r.str),
                      ErrorKind::Refused}};
    }
    return {std::move(r), {}};
}
