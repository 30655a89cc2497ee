#include "target/connection.h"

#include <algorithm>
#include <cstdint>

#include "escape.h"
#include "log.h"
#include "numbers.h"
#include "resp.h"

namespace {

constexpr size_t kFlushAt = 256 * 1024;

}  // namespace

TargetConn::TargetConn(Stream stream, std::string addr, int64_t databases, Stats& stats,
                       int timeoutSec)
    : stream_(std::move(stream)),
      addr_(std::move(addr)),
      databases_(databases),
      stats_(stats),
      timeoutSec_(timeoutSec) {
    reader_ = std::thread([this] { readReplies(); });
}

TargetConn::~TargetConn() {
    closing_ = true;
    stream_.shutdownBoth();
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
    midCommand_ = args > 0;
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
    if (argsLeft_ == 0) midCommand_ = false;
    return out_.size() >= kFlushAt ? flush() : Error{};
}

// Whatever follows a command left half written would be read as part of it: the connection
// is given up, and the copy goes on as after any lost target.
Error TargetConn::abandon(const std::string& why) {
    Error err{"target " + addr_ + ": giving up the connection: " + why, ErrorKind::Closed};
    fail(err);
    stream_.shutdownBoth();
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
        ++roomWaiters_;
        changed_.wait(lock, [&] { return failed_ || roomAgain(); });
        --roomWaiters_;
        if (failed_ && keeper_) pending_.push_back(std::move(what));
        if (failed_) return failed_;
    }
    if (what.unit) keptBytes_ += what.unit->bytes();
    if (what.held) heldBytes_ += what.held->payload.size();
    pending_.push_back(std::move(what));
    ++admitted_;
    std::vector<std::shared_ptr<const SentUnit>> units;
    if (spentUnits_.size() >= 256) units.swap(spentUnits_);
    lock.unlock();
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
    if (Error err = stream_.writeAll(bytes)) {
        err = Error{"write target " + addr_ + ": " + err.msg, ErrorKind::Io};
        // A kept connection's writer learns of the loss from the replies; any other must know now.
        if (!keeper_) fail(err);
        return err;
    }
    // Nothing before these bytes waits here any more, only the command being made.
    std::lock_guard lock(mu_);
    written_ = admitted_ - (midCommand_ ? 1 : 0);
    return failed_;
}

Error TargetConn::drain() {
    if (auto err = flush()) return err;
    std::unique_lock lock(mu_);
    ++drainWaiters_;
    changed_.wait(lock, [&] { return failed_ || (pending_.empty() && !answering_); });
    --drainWaiters_;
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
    stream_.shutdownBoth();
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
    bool wake = false;
    {
        std::lock_guard lock(mu_);
        if (pending_.empty())
            return Error{"target " + addr_ + " sent a reply nobody asked for", ErrorKind::Protocol};
        p = std::move(pending_.front());
        pending_.pop_front();
        ++answered_;
        // Until its answer is counted, a drain does not return: its caller reads the counts.
        answering_ = true;
        if (p.unit) keptBytes_ -= std::min(keptBytes_, p.unit->bytes());
        // Waking a waiter at every answer would cost more than the answers: only when it may go.
        wake = (roomWaiters_ > 0 && roomAgain()) || (drainWaiters_ > 0 && pending_.empty());
        const size_t heldSize = p.held ? p.held->payload.size() : 0;
        if (keeper_ && keeper_->take(p, r)) {
            // Kept with the unit, which is no longer this connection's to answer.
            heldBytes_ -= std::min(heldBytes_.load(), heldSize);
            troubled_ = true;
            answering_ = false;
            if (wake) changed_.notify_all();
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
        // Freed by the sending thread, which made them: frees on this thread would contend with
        // its allocations for the allocator's lock.
        if (p.unit) spentUnits_.push_back(std::move(p.unit));
    }
    if (p.held) {
        std::lock_guard lock(mu_);
        if (refusedAsUnknown(r)) {
            p.held->refusal = r.str;
            refused_.push_back(std::move(p.held));
            answering_ = false;
            // A drain that began waiting since waits for this answer too.
            if (wake || drainWaiters_ > 0) changed_.notify_all();
            return {};
        }
        heldBytes_ -= std::min(heldBytes_.load(), p.held->payload.size());
    }
    accountReply(stats_, p, r);
    if (p.heldThrough >= 0 && !r.isError() && onHeld_) onHeld_(p.heldThrough);
    {
        std::lock_guard lock(mu_);
        answering_ = false;
        // A drain that began waiting while the answer was counted waits for it too.
        wake = wake || (drainWaiters_ > 0 && pending_.empty());
    }
    if (wake) changed_.notify_all();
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

// One more second without an answer: past the time-out, or once the stall check finds the
// target replaced (a failover), the connection counts as lost.
Error TargetConn::stalled(int& silent) {
    {
        std::lock_guard lock(mu_);
        if (pending_.empty() || written_ <= answered_) {
            silent = 0;
            return {};
        }
    }
    ++silent;
    if (silent >= timeoutSec_)
        return Error{"target " + addr_ + " answered nothing for " + std::to_string(silent) + " s",
                     ErrorKind::Timeout};
    if (!stallCheck_) return {};
    std::string why = stallCheck_(silent);
    if (why.empty()) return {};
    return Error{
        "target " + addr_ + " answered nothing for " + std::to_string(silent) + " s: " + why,
        ErrorKind::Timeout};
}

void TargetConn::readReplies() {
    std::string buf;
    size_t pos = 0;  // start of the first reply not taken yet
    std::vector<char> tmp(64 * 1024);
    Error err;
    int silent = 0;  // seconds without a byte while something was unanswered
    while (!err) {
        auto n = stream_.readSome(tmp.data(), tmp.size());
        if (!n.ok() && n.err.kind == ErrorKind::Timeout) {
            err = stalled(silent);
        } else if (!n.ok()) {
            ErrorKind kind =
                n.err.kind == ErrorKind::Protocol ? ErrorKind::Protocol : ErrorKind::Io;
            err = Error{"read target " + addr_ + ": " + n.err.msg, kind};
        } else if (n.value == 0) {
            err = Error{"target " + addr_ + " closed the connection", ErrorKind::Closed};
        } else {
            silent = 0;
            buf.append(tmp.data(), n.value);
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
