/*
 * Sends commands to a server over one Stream and reads the replies. append() collects encoded
 * commands, flush() sends them together, and read() parses one reply at a time from a buffer that
 * fill() tops up; call() does all three for a single command. Replies come in the order of the
 * commands, so those of earlier appended commands must be read before call(), or it would take one
 * of them for its own.
 */
#include "wire/resp_conn.h"

#include <algorithm>
#include <cstring>

#include "escape.h"

namespace {

constexpr size_t kReadChunk = 256 * 1024;
// After a large reply the buffer shrinks back to this, so one big value does not pin memory.
constexpr size_t kKeepBuffer = 4 * kReadChunk;

}  // namespace

Result<RespConn> RespConn::open(const std::string& addr, const std::string& role,
                                const Options& opts) {
    RespConn c;
    c.addr_ = addr;
    c.name_ = role + " " + addr;
    auto stream = Stream::connect(addr, opts.access.tls, role, opts.connectTimeoutMs);
    if (!stream.ok()) return {{}, stream.err.within(role)};
    c.stream_ = std::move(stream.value);
    // Set before the first exchange, so a server that accepts the connection but stays silent
    // cannot hold up AUTH or PING for good.
    if (Error e = c.stream_.setTimeouts(opts.ioTimeoutSec, opts.ioTimeoutSec))
        return {{}, e.within(c.name_)};
    if (!opts.access.password.empty()) {
        c.args_ = authCommand(opts.access);
        appendCommand(c.out_, c.args_);
        c.args_.clear();
        auto r = c.finishCall("AUTH");
        if (!r.ok()) return {{}, r.err};
    }
    // Shows that the server answers commands before the connection is handed out; one that wants a
    // password and was given none refuses here.
    auto r = c.call({"PING"});
    if (!r.ok()) return {{}, r.err};
    return {std::move(c), {}};
}

void RespConn::append(std::initializer_list<std::string_view> args) {
    args_.assign(args);
    appendCommand(out_, args_);
}

Error RespConn::flush() {
    Error e = stream_.writeAll(out_);
    // Dropped even when the write failed, so a later flush() does not send these commands again.
    out_.clear();
    if (!e) return {};
    if (e.kind == ErrorKind::Timeout)
        return Error{name_ + ": took no commands for too long", ErrorKind::Timeout};
    if (e.kind == ErrorKind::Closed) return closed(e.msg);
    return e.within("write " + name_);
}

// However the end shows (end of stream, reset, broken pipe), it reads the same.
Error RespConn::closed(const std::string& why) const {
    std::string msg = name_ + " closed the connection";
    if (!why.empty()) msg += " (" + why + ")";
    return Error{msg + stream_.silenceHint(), ErrorKind::Closed};
}

// Unread bytes move to the front only when the buffer's end is reached or half of it has been
// read, which keeps a long unread rest from being moved for every small reply.
Error RespConn::fill() {
    if (pos_ == end_) {
        pos_ = end_ = 0;
        if (in_.size() > kKeepBuffer) std::string(kReadChunk, '\0').swap(in_);
    } else if (pos_ > 0 && (end_ == in_.size() || pos_ >= in_.size() / 2)) {
        std::memmove(in_.data(), in_.data() + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
    }
    // Leaves at least 64 KiB free for the read: a 256 KiB buffer with 200 KiB unread has 56 KiB
    // left and grows to 512 KiB.
    if (in_.size() - end_ < kReadChunk / 4) in_.resize(std::max(kReadChunk, in_.size() * 2));
    auto n = stream_.readSome(in_.data() + end_, in_.size() - end_);
    if (!n.ok() && n.err.kind == ErrorKind::Timeout)
        return Error{name_ + ": no reply for too long", ErrorKind::Timeout};
    if (!n.ok() && n.err.kind == ErrorKind::Closed) return closed(n.err.msg);
    if (!n.ok()) return n.err.within("read " + name_);
    if (n.value == 0) return closed("");
    end_ += n.value;
    return {};
}

// A length of 0 from the parser means the reply is still incomplete, so it is parsed again from
// its start after more bytes arrive. An error reply from the server is returned as a Reply here;
// finishCall() turns it into an Error.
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
    return finishCall(args.size() > 0 ? *args.begin() : std::string_view());
}

// command only names the command in a refusal; its arguments, such as AUTH's password, are not put
// in the message.
Result<Reply> RespConn::finishCall(std::string_view command) {
    if (Error e = flush()) return {{}, e};
    Reply r;
    if (Error e = read(r)) return {{}, e};
    if (r.isError()) {
        return {{},
                Error{name_ + ": " + printable(command) + " refused: " + printable(r.str),
                      ErrorKind::Refused}};
    }
    return {std::move(r), {}};
}
