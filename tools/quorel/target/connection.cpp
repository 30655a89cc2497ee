#include "target/connection.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "escape.h"
#include "log.h"
#include "numbers.h"
#include "resp.h"
#include "wire/netio.h"

namespace {

constexpr size_t kMaxUnanswered = 20000;
constexpr size_t kFlushAt = 256 * 1024;
// What a cluster target's master keeps for sending again, at most, before send() waits.
constexpr size_t kMaxKeptBytes = 256u << 20;

// One synchronous command on a fresh connection, before the reply thread runs.
Result<Reply> call(const Fd& fd, const std::string& addr,
                   const std::vector<std::string_view>& args) {
    if (auto err = writeAll(fd.get(), encodeCommand(args))) {
        return {{}, Error{"write target " + addr + ": " + err.msg, ErrorKind::Io}};
    }
    std::string buf;
    char tmp[4096];
    for (;;) {
        Reply r;
        auto used = parseReply(buf, r);
        if (!used.ok())
            return {{}, Error{"target " + addr + ": " + used.err.msg, ErrorKind::Protocol}};
        if (used.value > 0) return {std::move(r), {}};
        long n = readRetry(fd.get(), tmp, sizeof tmp);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return {{}, Error{"target " + addr + ": no reply in time", ErrorKind::Timeout}};
        }
        if (n < 0) return {{}, Error{sysError("read target " + addr, errno), ErrorKind::Io}};
        if (n == 0)
            return {{}, Error{"target " + addr + " closed the connection", ErrorKind::Closed}};
        buf.append(tmp, static_cast<size_t>(n));
    }
}

// True when the target accepts SELECT db; any refusal means it has no such database.
Result<bool> selects(const Fd& fd, const std::string& addr, int64_t db) {
    auto r = call(fd, addr, {"SELECT", std::to_string(db)});
    return {r.ok() && !r.value.isError(), r.err};
}

// How many databases the target has: CONFIG GET databases or, where CONFIG is refused, the
// lowest index SELECT refuses, found by halving; the connection is left in database 0.
Result<int64_t> countDatabases(const Fd& fd, const std::string& addr) {
    auto r = call(fd, addr, {"CONFIG", "GET", "databases"});
    if (!r.ok()) return {0, r.err};
    if (r.value.type == Reply::Type::Array && r.value.elements.size() == 2) {
        auto n = parseInt(r.value.elements[1].str, 1, INT32_MAX);
        if (n.ok()) return n;
    }
    int64_t has = 1, lacks = int64_t{INT32_MAX} + 1;  // counts: SELECT has-1 works, lacks-1 not
    while (lacks - has > 1) {
        int64_t mid = has + (lacks - has) / 2;
        auto ok = selects(fd, addr, mid - 1);
        if (!ok.ok()) return {0, ok.err};
        (ok.value ? has : lacks) = mid;
    }
    auto back = selects(fd, addr, 0);
    if (!back.ok()) return {0, back.err};
    return {has, {}};
}

}  // namespace

Result<std::unique_ptr<TargetConn>> TargetConn::connect(const std::string& addr,
                                                        const std::string& auth, Stats& stats,
                                                        int timeoutSec,
                                                        const std::string& clientName) {
    auto fd = connectTcp(addr, 5000);
    if (!fd.ok()) return {nullptr, Error{"target: " + fd.err.msg}};
    if (auto err = setReadTimeout(fd.value, 10)) return {nullptr, err};
    if (!auth.empty()) {
        auto r = call(fd.value, addr, {"AUTH", auth});
        if (!r.ok()) return {nullptr, r.err};
        if (r.value.isError()) {
            return {nullptr, Error{"target " + addr + ": AUTH refused: " + printable(r.value.str),
                                   ErrorKind::Refused}};
        }
    }
    auto r = call(fd.value, addr, {"PING"});
    if (!r.ok()) return {nullptr, r.err};
    if (r.value.isError()) {
        return {nullptr, Error{"target " + addr + ": PING refused: " + printable(r.value.str),
                               ErrorKind::Refused}};
    }
    if (!clientName.empty()) {
        auto named = call(fd.value, addr, {"CLIENT", "SETNAME", clientName});
        if (!named.ok()) return {nullptr, named.err};
    }
    auto databases = countDatabases(fd.value, addr);
    if (!databases.ok()) return {nullptr, databases.err};
    // The reply thread tells an idle connection from a stalled one by what is unanswered.
    if (auto err = setReadTimeout(fd.value, timeoutSec)) return {nullptr, err};
    timeval tv{timeoutSec, 0};
    if (::setsockopt(fd.value.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) < 0)
        return {nullptr, Error{sysError("target " + addr + ": setsockopt", errno), ErrorKind::Io}};
    std::unique_ptr<TargetConn> t(
        new TargetConn(std::move(fd.value), addr, databases.value, stats, timeoutSec));
    return {std::move(t), {}};
}

TargetConn::TargetConn(Fd fd, std::string addr, int64_t databases, Stats& stats, int timeoutSec)
    : fd_(std::move(fd)),
      addr_(std::move(addr)),
      databases_(databases),
      stats_(stats),
      timeoutSec_(timeoutSec) {
    reader_ = std::thread([this] { readReplies(); });
}

TargetConn::~TargetConn() {
    closing_ = true;
    (void)::shutdown(fd_.get(), SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
}

Error TargetConn::failure() {
    std::lock_guard lock(mu_);
    return failed_;
}

Error TargetConn::send(std::string_view encoded, Pending what) {
    if (auto err = admit(std::move(what))) return err;
    return emit(encoded);
}

Error TargetConn::sendArgs(const CommandArgs& args, Pending what) {
    if (auto err = beginCommand(args.size(), std::move(what))) return err;
    for (size_t i = 0; i < args.size(); ++i)
        if (auto err = argument(args[i])) return err;
    return {};
}

Error TargetConn::beginCommand(size_t args, Pending what) {
    if (auto err = admit(std::move(what))) return err;
    appendCommandHeader(out_, args);
    argsLeft_ = args;
    return {};
}

Error TargetConn::argument(std::string_view arg) {
    if (auto err = beginArgument(arg.size())) return err;
    return arg.empty() ? Error{} : argumentBytes(arg);
}

Error TargetConn::beginArgument(uint64_t length) {
    if (argsLeft_ == 0 || bytesLeft_ > 0) return abandon("an argument past its command's count");
    --argsLeft_;
    appendBulkHeader(out_, length);
    bytesLeft_ = length;
    return length == 0 ? endArgument() : Error{};
}

Error TargetConn::argumentBytes(std::string_view piece) {
    if (piece.size() > bytesLeft_) return abandon("more bytes than the argument's length");
    bytesLeft_ -= piece.size();
    if (auto err = emit(piece)) return err;
    return bytesLeft_ == 0 ? endArgument() : Error{};
}

Error TargetConn::endArgument() {
    out_ += "\r\n";
    return out_.size() >= kFlushAt ? flush() : Error{};
}

// Whatever follows a command left half written would be read as part of it: the connection
// is given up, and the copy goes on as after any lost target.
Error TargetConn::abandon(const std::string& why) {
    Error err{"target " + addr_ + ": giving up the connection: " + why, ErrorKind::Closed};
    fail(err);
    (void)::shutdown(fd_.get(), SHUT_RDWR);
    return err;
}

// Takes what for the next command to go out; waits while too many are unanswered.
Error TargetConn::admit(Pending what) {
    if (argsLeft_ > 0 || bytesLeft_ > 0) return abandon("a command was left half written");
    if (what.streamStart >= 0) stats_.acks.sent(what.streamStart);
    std::unique_lock lock(mu_);
    // A unit sent into a lost connection is kept as unanswered, so that it is sent again.
    if (failed_ && keeper_) pending_.push_back(std::move(what));
    if (failed_) return failed_;
    if (pending_.size() >= kMaxUnanswered || keptBytes_ >= kMaxKeptBytes) {
        lock.unlock();
        if (auto err = flush()) return err;
        lock.lock();
        changed_.wait(lock, [&] {
            return failed_ ||
                   (pending_.size() < kMaxUnanswered / 2 && keptBytes_ < kMaxKeptBytes / 2);
        });
        if (failed_ && keeper_) pending_.push_back(std::move(what));
        if (failed_) return failed_;
    }
    if (what.unit) keptBytes_ += what.unit->bytes();
    if (what.held) heldBytes_ += what.held->payload.size();
    pending_.push_back(std::move(what));
    return {};
}

// Queues bytes; a piece too large to be worth copying goes out at once, behind what is queued.
Error TargetConn::emit(std::string_view bytes) {
    if (bytes.size() < kFlushAt) {
        out_.append(bytes);
        return out_.size() >= kFlushAt ? flush() : Error{};
    }
    if (auto err = flush()) return err;
    return write(bytes);
}

Error TargetConn::flush() {
    if (out_.empty()) return failure();
    Error err = write(out_);
    out_.clear();
    return err;
}

Error TargetConn::write(std::string_view bytes) {
    if (Error err = writeAll(fd_.get(), bytes)) {
        err = Error{"write target " + addr_ + ": " + err.msg, ErrorKind::Io};
        // A kept connection's writer learns of the loss from the replies; any other must know now.
        if (!keeper_) fail(err);
        return err;
    }
    return failure();
}

Error TargetConn::drain() {
    if (auto err = flush()) return err;
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return failed_ || (pending_.empty() && !answering_); });
    return failed_;
}

std::vector<std::shared_ptr<HeldPayload>> TargetConn::takeRefused() {
    std::lock_guard lock(mu_);
    std::vector<std::shared_ptr<HeldPayload>> out;
    out.swap(refused_);
    for (const auto& h : out) heldBytes_ -= std::min(heldBytes_.load(), h->payload.size());
    return out;
}

void TargetConn::settle() {
    std::lock_guard lock(mu_);
    if (!failed_) troubled_ = false;
}

std::vector<Pending> TargetConn::close() {
    closing_ = true;
    (void)::shutdown(fd_.get(), SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    std::lock_guard lock(mu_);
    std::vector<Pending> out(std::make_move_iterator(pending_.begin()),
                             std::make_move_iterator(pending_.end()));
    pending_.clear();
    keptBytes_ = 0;
    if (!failed_) failed_ = Error{"target " + addr_ + ": connection closed", ErrorKind::Closed};
    return out;
}

void TargetConn::onFailure(std::function<void()> wake) {
    std::lock_guard lock(mu_);
    wake_ = std::move(wake);
    if (failed_ && wake_) wake_();
}

void TargetConn::fail(Error err) {
    std::lock_guard lock(mu_);
    failLocked(std::move(err));
}

void TargetConn::failLocked(Error err) {
    if (failed_) return;  // the first reason is the one that counts
    failed_ = std::move(err);
    troubled_ = true;
    changed_.notify_all();
    // On the way out nobody needs waking.
    if (!closing_ && wake_) wake_();
}

Error TargetConn::takeReply(const Reply& r) {
    Pending p;
    {
        std::lock_guard lock(mu_);
        if (pending_.empty())
            return Error{"target " + addr_ + " sent a reply nobody asked for", ErrorKind::Protocol};
        p = std::move(pending_.front());
        pending_.pop_front();
        // Until its answer is counted, a drain does not return: its caller reads the counts.
        answering_ = true;
        if (p.unit) keptBytes_ -= std::min(keptBytes_, p.unit->bytes());
        const size_t heldSize = p.held ? p.held->payload.size() : 0;
        if (keeper_ && keeper_->take(p, r)) {
            // Kept with the unit, which is no longer this connection's to answer.
            heldBytes_ -= std::min(heldBytes_.load(), heldSize);
            troubled_ = true;
            answering_ = false;
            changed_.notify_all();
            return {};
        }
        if (p.kind == Pending::Kind::Internal && r.isError()) {
            // Failed before the lock is let go: whoever waits for every answer must not see
            // this one answered and the connection still good.
            answering_ = false;
            failLocked(Error{"target " + addr_ + " refused " + p.what + ": " + printable(r.str),
                             ErrorKind::Refused});
            return failed_;
        }
    }
    if (p.held) {
        std::lock_guard lock(mu_);
        if (refusedAsUnknown(r)) {
            p.held->refusal = r.str;
            refused_.push_back(std::move(p.held));
            answering_ = false;
            changed_.notify_all();
            return {};
        }
        heldBytes_ -= std::min(heldBytes_.load(), p.held->payload.size());
    }
    accountReply(stats_, p, r);
    {
        std::lock_guard lock(mu_);
        answering_ = false;
    }
    changed_.notify_all();
    return {};
}

Error TargetConn::takeReplies(const std::string& buf, size_t& pos) {
    for (;;) {
        Reply r;
        auto used = parseReply(std::string_view(buf).substr(pos), r);
        if (!used.ok()) return Error{"target " + addr_ + ": " + used.err.msg, ErrorKind::Protocol};
        if (used.value == 0) return {};
        pos += used.value;
        if (auto err = takeReply(r)) return err;
    }
}

void TargetConn::readReplies() {
    std::string buf;
    size_t pos = 0;  // start of the first reply not taken yet
    std::vector<char> tmp(64 * 1024);
    Error err;
    while (!err) {
        long n = readRetry(fd_.get(), tmp.data(), tmp.size());
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            std::lock_guard lock(mu_);
            if (pending_.empty()) continue;
            err = Error{
                "target " + addr_ + " answered nothing for " + std::to_string(timeoutSec_) + " s",
                ErrorKind::Timeout};
        } else if (n < 0) {
            err = Error{sysError("read target " + addr_, errno), ErrorKind::Io};
        } else if (n == 0) {
            err = Error{"target " + addr_ + " closed the connection", ErrorKind::Closed};
        } else {
            buf.append(tmp.data(), static_cast<size_t>(n));
            err = takeReplies(buf, pos);
        }
        if (pos > 0 && pos == buf.size()) {
            buf.clear();
            pos = 0;
        } else if (pos > (1 << 20)) {
            buf.erase(0, pos);
            pos = 0;
        }
    }
    fail(std::move(err));
}
