// What a redirect holds up: a slot's units that came back with MOVED, ASK, TRYAGAIN or
// CLUSTERDOWN wait in that slot, in order, with whatever the slot gets meanwhile behind them,
// and go again one at a time until they get through; every other slot goes on.

#include <algorithm>

#include "escape.h"
#include "log.h"
#include "resp.h"
#include "target/cluster/cluster_target.h"
#include "target/own_clients.h"

namespace {

using namespace std::chrono_literals;

// How long a slot in flux (TRYAGAIN, a failover under way) is left before the next try.
constexpr auto kRetryPause = 100ms;
// ASK replies followed for one unit in a row before the slot is left for its next turn.
constexpr int kMaxHops = 5;

void insertInOrder(std::deque<Redirected>& held, Redirected r) {
    auto at =
        std::upper_bound(held.begin(), held.end(), r.pending.seq,
                         [](uint64_t seq, const Redirected& h) { return seq < h.pending.seq; });
    held.insert(at, std::move(r));
}

}  // namespace

// Takes the masters' answers noted since the last call: a slot whose unit is answered sends its
// next one; a redirected unit holds its slot up.
Error ClusterTarget::collect() {
    bool any = false;
    for (const auto& [addr, m] : byAddr_) any = any || m.keeper->any();
    if (!any) return {};
    std::vector<Redirected> redirected;
    std::vector<MasterKeeper::Done> done;
    for (auto& [addr, m] : byAddr_) m.keeper->takeAll(redirected, done);
    for (const MasterKeeper::Done& d : done) {
        Slot& slot = slots_[static_cast<size_t>(d.slot)];
        if (slot.inFlight != d.seq) continue;
        slot.inFlight = 0;
        --inFlight_;
    }
    std::sort(redirected.begin(), redirected.end(), [](const Redirected& a, const Redirected& b) {
        return a.pending.seq < b.pending.seq;
    });
    for (Redirected& r : redirected) {
        noteRedirect(r.error);
        const int s = r.unit().slot;
        Slot& slot = slots_[static_cast<size_t>(s)];
        if (slot.held.empty()) {
            held_.insert(s);
            slot.heldSince = slot.retryAt = Clock::now();
        }
        insertInOrder(slot.held, std::move(r));
    }
    for (const MasterKeeper::Done& d : done)
        if (Error e = dispatch(d.slot)) return e;
    return {};
}

Error ClusterTarget::retryHeld() {
    for (auto it = held_.begin(); it != held_.end();) {
        const int s = *it;
        Slot& slot = slots_[static_cast<size_t>(s)];
        if (Error e = retryFront(slot, s)) return e;
        if (!slot.held.empty()) {
            ++it;
            continue;
        }
        it = held_.erase(it);
        if (Error e = dispatch(s)) return e;
    }
    return {};
}

// Sends a held slot's units again on a plain connection, oldest first, while they get through;
// after ASK with ASKING to the node it names, after MOVED to the owner of a fresh map.
Error ClusterTarget::retryFront(Slot& slot, int s) {
    for (int hops = 0; !slot.held.empty() && hops < kMaxHops; ++hops) {
        const auto now = Clock::now();
        if (now < slot.retryAt) return {};
        Redirected& r = slot.held.front();
        if (now - slot.heldSince > std::chrono::seconds(o_.timeoutSec)) {
            return Error{"the target cluster kept hash slot " + std::to_string(s) +
                         " from the copy for " + std::to_string(o_.timeoutSec) +
                         " s (--target-timeout): " + printable(r.error)};
        }
        if (r.error.rfind("MOVED ", 0) == 0) {
            if (Error e = findMap(now)) {
                slot.retryAt = now + kRetryPause;
                return {};
            }
            if (Error e = connectMasters()) return e;
        }
        auto ask = parseRedirect(r.error, "");
        const bool asking = ask.ok() && ask.value.kind == Redirect::Kind::Ask;
        const std::string addr = asking ? ask.value.addr : *map_.ownerOf(s);
        std::vector<Reply> replies;
        Error err = sendAgain(addr, asking, r.pending, replies);
        std::string redirect;
        for (const Reply& rep : replies)
            if (redirect.empty() && rep.isError() && isClusterRedirect(rep.str)) redirect = rep.str;
        if (err || !redirect.empty()) {
            if (!redirect.empty()) noteRedirect(redirect);
            r.error = err ? "MOVED " + std::to_string(s) + " " + addr : redirect;
            if (redirect.rfind("ASK ", 0) != 0) slot.retryAt = now + kRetryPause;
            continue;
        }
        countResent(r.pending, replies.back());
        slot.held.pop_front();
        slot.heldSince = now;
    }
    return {};
}

// One unit on a plain connection to addr, every answer read.
Error ClusterTarget::sendAgain(const std::string& addr, bool asking, const Pending& p,
                               std::vector<Reply>& replies) {
    const auto& unit = static_cast<const ResendUnit&>(*p.unit);
    auto conn = side(addr);
    if (!conn.ok()) return conn.err;
    RespConn& c = *conn.value;
    if (asking) c.appendEncoded(encodeCommand({"ASKING"}));
    if (unit.transaction) c.appendEncoded(encodeCommand({"MULTI"}));
    c.appendEncoded(unit.cmds.all());
    if (!unit.checkpoint.empty()) c.appendEncoded(unit.checkpoint);
    if (unit.transaction) c.appendEncoded(encodeCommand({"EXEC"}));
    const size_t expect = (asking ? 1 : 0) + unit.cmds.size() + (unit.transaction ? 2 : 0) +
                          (unit.checkpoint.empty() ? 0 : 1);
    replies.assign(expect, Reply{});
    Error err = c.flush();
    for (size_t i = 0; !err && i < expect; ++i) err = c.read(replies[i]);
    if (err) side_.erase(addr);
    return err;
}

// The answer to a unit sent again, counted as the unit's own would have been.
void ClusterTarget::countResent(const Pending& p, const Reply& last) {
    stats_.topology.commandsResent.fetch_add(1, std::memory_order_relaxed);
    if (p.held && refusedAsUnknown(last)) {
        p.held->refusal = last.str;
        refused_.push_back(p.held);
        return;
    }
    accountReply(stats_, p, last);
}

void ClusterTarget::noteRedirect(const std::string& error) {
    auto& s = stats_.topology;
    if (auto r = parseRedirect(error, ""); r.ok()) {
        (r.value.kind == Redirect::Kind::Moved ? s.moved : s.ask)
            .fetch_add(1, std::memory_order_relaxed);
        if (std::find(heardOf_.begin(), heardOf_.end(), r.value.addr) == heardOf_.end() &&
            heardOf_.size() < 64)
            heardOf_.push_back(r.value.addr);
    } else if (!error.empty()) {
        s.tryagain.fetch_add(1, std::memory_order_relaxed);
    }
}

Result<RespConn*> ClusterTarget::side(const std::string& addr) {
    auto it = side_.find(addr);
    if (it != side_.end()) return {&it->second, {}};
    auto c = RespConn::open(addr, "target", {o_.auth, 1000, std::min(o_.timeoutSec, 10)});
    if (!c.ok()) return {nullptr, c.err};
    // Named as the pipelines are, so that a new run ends it before reading checkpoints.
    (void)c.value.call({"CLIENT", "SETNAME", copyClientName(o_.source, o_.runId)});
    return {&side_.emplace(addr, std::move(c.value)).first->second, {}};
}
