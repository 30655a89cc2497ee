// How a cluster target follows its slots: the map read again, the masters it names connected,
// and what was redirected or left unanswered by a lost master sent again in order.

#include <algorithm>
#include <thread>

#include "escape.h"
#include "log.h"
#include "resp.h"
#include "target/cluster/cluster_target.h"
#include "target/own_clients.h"

namespace {

using namespace std::chrono_literals;

// How long a slot in flux (TRYAGAIN, an unfinished failover) is left before the next try.
constexpr auto kRetryPause = 100ms;
// How long a cluster whose map is not usable yet is left before it is asked again.
constexpr auto kMapPause = 200ms;

}  // namespace

// Reads the slot map from addr and connects to every master it names; the map is taken only
// when every slot is served and every master answers.
Error ClusterTarget::tryMap(const std::string& addr) {
    auto conn = RespConn::open(addr, "target", {o_.auth, 1000, 5});
    if (!conn.ok()) return conn.err;
    auto map = readSlotMap(conn.value);
    if (!map.ok()) return map.err;
    if (int n = map.value.unserved(); n > 0)
        return Error{"target " + addr + " sees " + std::to_string(n) + " slots unserved"};
    // The connections that work are kept; nothing changes unless every master answers.
    std::map<std::string, Master> fresh;
    for (const std::string& m : map.value.masters()) {
        auto it = byAddr_.find(m);
        if (it != byAddr_.end() && !it->second.conn->failure()) continue;
        auto t = TargetConn::connect(m, o_.auth, stats_, o_.timeoutSec,
                                     o_.source.empty() ? "" : copyClientName(o_.source));
        if (!t.ok()) return t.err;
        Master master{std::move(t.value), std::make_unique<RedirectKeeper>()};
        master.conn->keepWith(master.keeper.get());
        fresh[m] = std::move(master);
    }
    for (const std::string& m : map.value.masters())
        if (!fresh.count(m)) fresh[m] = std::move(byAddr_.at(m));
    // Nodes that serve no slot any more (a demoted master) have answered everything.
    byAddr_ = std::move(fresh);
    map_ = std::move(map.value);
    byMaster_.clear();
    for (const std::string& m : map_.masters()) byMaster_.push_back(&byAddr_.at(m));
    return {};
}

// Asks every node known until one gives a usable map, or the time is up.
Error ClusterTarget::useMap(Clock::time_point deadline) {
    for (;;) {
        std::vector<std::string> ask = map_.masters();
        ask.insert(ask.end(), heardOf_.begin(), heardOf_.end());
        ask.push_back(o_.seed);
        Error last;
        std::vector<std::string> tried;
        for (const std::string& a : ask) {
            if (std::find(tried.begin(), tried.end(), a) != tried.end()) continue;
            tried.push_back(a);
            last = tryMap(a);
            if (!last) return {};
        }
        if (Clock::now() >= deadline) {
            return Error{"the target cluster did not settle within " +
                         std::to_string(o_.timeoutSec) + " s (--target-timeout): " + last.msg};
        }
        std::this_thread::sleep_for(kMapPause);
    }
}

void ClusterTarget::noteRedirect(const std::string& error) {
    auto& s = stats_.topology;
    if (auto r = parseRedirect(error, ""); r.ok()) {
        (r.value.kind == Redirect::Kind::Moved ? s.moved : s.ask)
            .fetch_add(1, std::memory_order_relaxed);
        if (std::find(heardOf_.begin(), heardOf_.end(), r.value.addr) == heardOf_.end() &&
            heardOf_.size() < 64)
            heardOf_.push_back(r.value.addr);
    } else {
        s.tryagain.fetch_add(1, std::memory_order_relaxed);
    }
}

// Waits for every master's answers, gathers what was redirected or left unanswered by a lost
// master, reads the map again and sends those commands again in their original order.
Error ClusterTarget::recover() {
    const auto deadline = Clock::now() + std::chrono::seconds(o_.timeoutSec);
    std::vector<Redirected> redo;
    for (auto it = byAddr_.begin(); it != byAddr_.end();) {
        TargetConn& t = *it->second.conn;
        Error lost = t.drain();
        // Settled first: a redirect kept after it is taken below, and troubles the next round.
        t.settle();
        for (Redirected& r : it->second.keeper->takeAll()) redo.push_back(std::move(r));
        if (!lost) {
            ++it;
            continue;
        }
        size_t unanswered = 0;
        for (Pending& p : t.close()) {
            if (!p.unit) continue;
            redo.push_back({std::move(p), ""});
            ++unanswered;
        }
        stats_.topology.mastersLost.fetch_add(1, std::memory_order_relaxed);
        logVerbatim("target master " + it->first + " lost (" + printable(lost.msg) +
                    "): looking for the new owner of its slots; " + std::to_string(unanswered) +
                    " commands it had not acknowledged will be sent again, unless their slot's "
                    "checkpoint shows them applied");
        it = byAddr_.erase(it);
    }
    byMaster_.clear();
    std::sort(redo.begin(), redo.end(), [](const Redirected& a, const Redirected& b) {
        return a.pending.seq < b.pending.seq;
    });
    size_t redirected = 0;
    std::string first;
    for (const Redirected& r : redo) {
        if (r.error.empty()) continue;
        noteRedirect(r.error);
        if (redirected++ == 0) first = r.error;
    }
    if (Error e = useMap(deadline)) return e;
    for (Redirected& r : redo)
        if (Error e = resend(r, deadline)) return e;
    if (redirected > 0) {
        logVerbatim("target cluster redirected " + std::to_string(redirected) +
                    " commands (first: " + printable(first) + "); sent " +
                    std::to_string(redo.size()) + " again in order after reading its slot map");
    } else if (!redo.empty()) {
        logf("target cluster: %zu commands sent again; %zu masters now", redo.size(), masters());
    }
    return {};
}

Result<RespConn*> ClusterTarget::side(const std::string& addr) {
    auto it = side_.find(addr);
    if (it != side_.end()) return {&it->second, {}};
    auto c = RespConn::open(addr, "target", {o_.auth, 1000, std::min(o_.timeoutSec, 10)});
    if (!c.ok()) return {nullptr, c.err};
    // Named as the pipelines are, so that a new run ends it before reading checkpoints.
    if (!o_.source.empty()) (void)c.value.call({"CLIENT", "SETNAME", copyClientName(o_.source)});
    return {&side_.emplace(addr, std::move(c.value)).first->second, {}};
}

Error ClusterTarget::resend(Redirected& r, Clock::time_point deadline) {
    if (r.error.empty() && alreadyHeld(r.unit())) {
        if (r.pending.kind != Pending::Kind::Internal)
            stats_.commandsAlreadyApplied.fetch_add(r.unit().parts.size(),
                                                    std::memory_order_relaxed);
        return {};
    }
    stats_.topology.commandsResent.fetch_add(1, std::memory_order_relaxed);
    return resendParts(r.pending, r.unit().parts, r.error, deadline);
}

// Sends one slot's batch of a unit on a plain connection to addr and reads every answer;
// withCheckpoint adds the unit's checkpoint, which goes with its last commands.
Result<std::vector<Reply>> ClusterTarget::sendAgain(const std::string& addr, bool asking,
                                                    const ResendUnit& unit,
                                                    const std::vector<ResendUnit::Part>& batch,
                                                    bool withCheckpoint) {
    auto conn = side(addr);
    if (!conn.ok()) return {{}, conn.err};
    RespConn& c = *conn.value;
    const bool tx = unit.transaction;
    if (asking) c.appendEncoded(encodeCommand({"ASKING"}));
    if (tx) c.appendEncoded(encodeCommand({"MULTI"}));
    for (const ResendUnit::Part& part : batch) c.appendEncoded(part.cmd);
    if (withCheckpoint) c.appendEncoded(unit.checkpoint);
    if (tx) c.appendEncoded(encodeCommand({"EXEC"}));
    size_t expect = (asking ? 1 : 0) + batch.size() + (tx ? 2 : 0) + (withCheckpoint ? 1 : 0);
    std::vector<Reply> replies(expect);
    Error err = c.flush();
    for (size_t i = 0; !err && i < expect; ++i) err = c.read(replies[i]);
    if (err) {
        side_.erase(addr);
        return {{}, err};
    }
    return {std::move(replies), {}};
}

// The answer to a unit sent again, counted as the unit's own would have been.
void ClusterTarget::countResent(const Pending& p, std::vector<ResendUnit::Part> batch,
                                const Reply& last) {
    Pending done = p;
    if (static_cast<const ResendUnit&>(*p.unit).transaction) {
        auto u = std::make_shared<ResendUnit>();
        u->parts = std::move(batch);
        u->transaction = true;
        done.unitCommands = u->parts.size();
        done.unit = u;
    }
    if (done.held && refusedAsUnknown(last)) {
        done.held->refusal = last.str;
        refused_.push_back(done.held);
    } else {
        accountReply(stats_, done, last);
    }
}

// Sends parts (one command, or a transaction's commands, all of one slot) on a plain connection
// and waits for the answer. After ASK a transaction goes as ASKING, MULTI…EXEC: the server
// keeps the flag for the whole transaction.
Error ClusterTarget::resendParts(const Pending& p, std::vector<ResendUnit::Part> parts,
                                 std::string hint, Clock::time_point deadline) {
    const auto& unit = static_cast<const ResendUnit&>(*p.unit);
    std::string last = hint;
    while (!parts.empty()) {
        if (Clock::now() >= deadline) {
            return Error{"could not send " + printable(p.what) + " again within " +
                         std::to_string(o_.timeoutSec) +
                         " s (--target-timeout): " + printable(last)};
        }
        auto ask = parseRedirect(hint, "");
        const bool asking = ask.ok() && ask.value.kind == Redirect::Kind::Ask;
        const std::string addr = asking ? ask.value.addr : *map_.ownerOf(parts[0].slot);
        std::vector<ResendUnit::Part> batch, rest;
        const int slot = parts[0].slot;
        for (ResendUnit::Part& part : parts)
            (!unit.transaction || part.slot == slot ? batch : rest).push_back(std::move(part));
        const bool ckpt = unit.transaction && rest.empty() && !unit.checkpoint.empty();
        auto replies = sendAgain(addr, asking, unit, batch, ckpt);
        std::string redirect;
        for (const Reply& rep : replies.value)
            if (redirect.empty() && rep.isError() && isClusterRedirect(rep.str)) redirect = rep.str;
        if (!replies.ok() || !redirect.empty()) {
            // Not applied (or, for a connection lost after the write, perhaps applied: see
            // the README on what a lost master may double).
            last = replies.ok() ? redirect : replies.err.msg;
            if (!redirect.empty()) noteRedirect(redirect);
            hint = redirect;
            parts = std::move(batch);
            parts.insert(parts.end(), std::make_move_iterator(rest.begin()),
                         std::make_move_iterator(rest.end()));
            if (redirect.rfind("MOVED ", 0) == 0 || !replies.ok()) {
                if (Error e = useMap(deadline)) return e;
            } else if (redirect.rfind("ASK ", 0) != 0) {
                std::this_thread::sleep_for(kRetryPause);
            }
            continue;
        }
        countResent(p, std::move(batch), replies.value.back());
        parts = std::move(rest);
        hint.clear();
    }
    return {};
}
