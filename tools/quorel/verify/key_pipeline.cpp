#include "verify/key_pipeline.h"

#include <optional>

#include <algorithm>

#include "escape.h"
#include "host_port.h"
#include "wire/slot_map.h"

namespace {

// Replies queued for us at once (both sides together) stay around this size, however large
// values are.
constexpr double kReplyBudget = 32.0 * (1 << 20);

Error refused(const RespConn& c, const char* cmd, const Reply& r) {
    return Error{c.name() + ": " + cmd + " refused: " + printable(r.str)};
}

Error unexpected(const RespConn& c, const char* cmd) {
    return Error{c.name() + ": unexpected answer to " + cmd};
}

// The redirect an answer names, if it is one.
std::optional<Redirect> redirect(const RespConn& c, const Reply& r) {
    if (!r.isError()) return std::nullopt;
    auto hp = splitHostPort(c.addr());
    auto to = parseRedirect(r.str, hp.ok() ? hp.value.host : "");
    if (!to.ok()) return std::nullopt;
    return std::move(to.value);
}

// A key's side from its DUMP and PTTL answers; PTTL -2 means it is gone after all.
Error sideOf(const RespConn& c, const Reply& dump, const Reply& ttl, KeySide& side) {
    if (dump.type != Reply::Type::Bulk && dump.type != Reply::Type::Nil)
        return unexpected(c, "DUMP");
    if (ttl.type != Reply::Type::Integer) return unexpected(c, "PTTL");
    side.exists = dump.type == Reply::Type::Bulk && ttl.integer != -2;
    side.payload = dump.str;
    side.pttlMs = ttl.integer < 0 ? -1 : ttl.integer;
    return {};
}

}  // namespace

KeyPipeline::KeyPipeline(RespConn& source, TargetRouter& target, Judge judge)
    : source_(source), target_(target), judge_(std::move(judge)), ring_(kMaxWindow) {}

Error KeyPipeline::add(std::string_view key) {
    // Once the window is full, the newest quarter goes out and the oldest quarter's replies
    // are taken: the servers always have the rest queued while we read, and both sides move
    // data in large pieces.
    if (count_ >= window_) {
        if (Error e = flush()) return e;
        const size_t keep = window_ - std::max<size_t>(window_ / 4, 1);
        while (count_ > keep)
            if (Error e = completeOldest()) return e;
    }
    auto conn = target_.connFor(key);
    if (!conn.ok()) return conn.err;
    Slot& s = ring_[(head_ + count_) % ring_.size()];
    s.key.assign(key);
    s.target = conn.value;
    source_.append({"DUMP", key});
    source_.append({"PTTL", key});
    s.target->append({"DUMP", key});
    s.target->append({"PTTL", key});
    ++count_;
    return {};
}

Error KeyPipeline::finish() {
    if (Error e = flush()) return e;
    while (count_ > 0)
        if (Error e = completeOldest()) return e;
    return {};
}

Error KeyPipeline::flush() {
    if (source_.pendingWrite())
        if (Error e = source_.flush()) return e;
    return target_.flush();
}

// A source node that no longer owns the key's slot answers with a redirect: the key is not
// this node's to check any more.
Error KeyPipeline::readSource(KeySide& side) {
    if (Error e = source_.read(srcDump_)) return e;
    if (Error e = source_.read(srcTtl_)) return e;
    if (redirect(source_, srcDump_) || redirect(source_, srcTtl_)) {
        side = KeySide{};
        return {};
    }
    if (srcDump_.isError()) return refused(source_, "DUMP", srcDump_);
    if (srcTtl_.isError()) return refused(source_, "PTTL", srcTtl_);
    return sideOf(source_, srcDump_, srcTtl_, side);
}

Error KeyPipeline::readTarget(const Slot& s, KeySide& side) {
    RespConn& c = *s.target;
    if (Error e = c.read(dstDump_)) return e;
    if (Error e = c.read(dstTtl_)) return e;
    std::optional<Redirect> r = redirect(c, dstDump_);
    if (!r) r = redirect(c, dstTtl_);
    if (r) {
        if (Error e = target_.follow(s.key, *r, dstDump_, dstTtl_)) return e;
    } else if (dstDump_.isError()) {
        return refused(c, "DUMP", dstDump_);
    } else if (dstTtl_.isError()) {
        return refused(c, "PTTL", dstTtl_);
    }
    return sideOf(c, dstDump_, dstTtl_, side);
}

Error KeyPipeline::completeOldest() {
    const Slot& s = ring_[head_];
    KeySide src, dst;
    if (Error e = readSource(src)) return e;
    if (Error e = readTarget(s, dst)) return e;
    judge_(s.key, src, dst);
    adapt((src.exists ? src.payload.size() : 0) + (dst.exists ? dst.payload.size() : 0));
    head_ = (head_ + 1) % ring_.size();
    --count_;
    return {};
}

// A large reply counts at once, small ones bring the estimate down slowly; the window shrinks
// at once and grows by one key per key answered (doubling per window), so a run of large
// values meets a small window soon.
void KeyPipeline::adapt(size_t replyBytes) {
    const double bytes = static_cast<double>(replyBytes);
    replyEstimate_ =
        bytes > replyEstimate_ ? bytes : replyEstimate_ + (bytes - replyEstimate_) / 16;
    const double fit = kReplyBudget / std::max(replyEstimate_, 1.0);
    const auto target = static_cast<size_t>(std::clamp(fit, 1.0, static_cast<double>(kMaxWindow)));
    window_ = target < window_ ? target : std::min(target, window_ + 1);
}
