/*
 * Writes restored keys and a replicated command stream into a cluster, keeping the order of
 * commands within each slot. Each command or per-slot transaction becomes a ResendUnit that
 * submit() numbers and queues on the pipeline of the slot's master. When a pipeline reports
 * trouble, recover() drains them all, collects the units that were redirected or left unanswered,
 * has useMap() rebuild map_, byAddr_ and byMaster_ together, and sends those units again through
 * resendParts() over separate connections. Normal sending goes on only after that. Callers bracket
 * a transaction with beginTransaction() and endTransaction(), and need drain() to know that
 * everything was answered.
 */
#include "cluster_target.h"

#include <algorithm>
#include <thread>

#include "cluster_checkpoint.h"
#include "cluster_route.h"
#include "escape.h"
#include "filter.h"
#include "log.h"
#include "resp.h"

namespace {

using namespace std::chrono_literals;

// How long a slot in flux (TRYAGAIN, an unfinished failover) is left before the next try.
constexpr auto kRetryPause = 100ms;
// How long a cluster whose map is not usable yet is left before it is asked again.
constexpr auto kMapPause = 200ms;

std::shared_ptr<const ResendUnit> oneCommand(int slot, std::string cmd) {
    auto u = std::make_shared<ResendUnit>();
    u->parts.push_back({slot, std::move(cmd)});
    return u;
}

}  // namespace

ClusterTarget::ClusterTarget(std::string seed, std::string auth, int timeoutSec, Stats& stats)
    : seed_(std::move(seed)), auth_(std::move(auth)), timeoutSec_(timeoutSec), stats_(stats) {}

Result<std::unique_ptr<ClusterTarget>> ClusterTarget::connect(const std::string& seed,
                                                              const std::string& auth,
                                                              int timeoutSec, Stats& stats,
                                                              const std::string& source) {
    auto conn = RespConn::open(seed, "target", {auth, 5000, 10});
    if (!conn.ok()) return {nullptr, conn.err};
    auto cluster = isClusterNode(conn.value);
    if (!cluster.ok()) return {nullptr, cluster.err};
    if (!cluster.value) return {nullptr, {}};
    auto map = readSlotMap(conn.value);
    if (!map.ok()) return {nullptr, map.err};
    if (int n = map.value.unserved(); n > 0) {
        return {nullptr, Error{"target cluster " + seed + ": " + std::to_string(n) + " of " +
                               std::to_string(kClusterSlots) +
                               " hash slots are served by no master; not copying into it"}};
    }
    std::unique_ptr<ClusterTarget> t(new ClusterTarget(seed, auth, timeoutSec, stats));
    t->source_ = source;
    if (!source.empty()) {
        // Before the copying connections open: the earlier run's are ended on the way.
        auto found = readSlotCheckpoints(map.value, auth, source);
        if (!found.ok()) return {nullptr, found.err};
        t->found_ = std::move(found.value);
    }
    // The map read above served the checks and the checkpoints; tryMap() reads it once more and
    // opens the pipelines, so that start and recovery share one way of building them.
    if (Error e = t->tryMap(seed)) return {nullptr, e};
    logf("target %s is a cluster of %zu masters: commands go to each by hash slot", seed.c_str(),
         t->masters());
    return {std::move(t), {}};
}

// Reads the slot map from addr and connects to every master it names; the map is taken only
// when every slot is served and every master answers.
Error ClusterTarget::tryMap(const std::string& addr) {
    auto conn = RespConn::open(addr, "target", {auth_, 1000, 5});
    if (!conn.ok()) return conn.err;
    auto map = readSlotMap(conn.value);
    if (!map.ok()) return map.err;
    if (int n = map.value.unserved(); n > 0)
        return Error{"target " + addr + " sees " + std::to_string(n) + " slots unserved"};
    // The connections that work are kept; nothing changes unless every master answers.
    std::map<std::string, std::unique_ptr<Target>> fresh;
    // Only masters that are new or whose connection failed are opened. They collect in fresh, so
    // that an early return leaves byAddr_, map_ and byMaster_ as they were.
    for (const std::string& m : map.value.masters()) {
        auto it = byAddr_.find(m);
        if (it != byAddr_.end() && !it->second->failure()) continue;
        auto t = Target::connect(m, auth_, stats_, timeoutSec_,
                                 source_.empty() ? "" : copyClientName(source_));
        if (!t.ok()) return t.err;
        t.value->keepForResend();
        fresh[m] = std::move(t.value);
    }
    for (const std::string& m : map.value.masters())
        if (!fresh.count(m)) fresh[m] = std::move(byAddr_.at(m));
    // Nodes that serve no slot any more (a demoted master) have answered everything.
    byAddr_ = std::move(fresh);
    map_ = std::move(map.value);
    // ownerIndex() gives positions in map_.masters(), so byMaster_ has to follow that order and be
    // rebuilt with each new map; its raw pointers are owned by byAddr_.
    byMaster_.clear();
    for (const std::string& m : map_.masters()) byMaster_.push_back(byAddr_.at(m).get());
    return {};
}

// Asks every node known until one gives a usable map, or the time is up.
Error ClusterTarget::useMap(Clock::time_point deadline) {
    for (;;) {
        // The masters known so far come first, then addresses learnt from redirects, then the
        // seed. The deadline is looked at only after a full round, so even a late call tries each
        // address once.
        std::vector<std::string> ask = map_.masters();
        ask.insert(ask.end(), heardOf_.begin(), heardOf_.end());
        ask.push_back(seed_);
        Error last;
        std::vector<std::string> tried;
        for (const std::string& a : ask) {
            if (std::find(tried.begin(), tried.end(), a) != tried.end()) continue;
            tried.push_back(a);
            last = tryMap(a);
            if (!last) return {};
        }
        if (Clock::now() >= deadline) {
            return Error{"the target cluster did not settle within " + std::to_string(timeoutSec_) +
                         " s (--target-timeout): " + last.msg};
        }
        std::this_thread::sleep_for(kMapPause);
    }
}

int ClusterTarget::slotOf(size_t master) const {
    for (int s = 0; s < kClusterSlots; ++s)
        if (map_.ownerIndex(s) == static_cast<int>(master)) return s;
    return 0;
}

Error ClusterTarget::restore(const std::string& key, std::string encoded) {
    return sendFor(key, std::move(encoded), Pending::Kind::Restore);
}

Error ClusterTarget::sendFor(const std::string& key, std::string encoded, Pending::Kind kind) {
    return submit(oneCommand(keyHashSlot(key), std::move(encoded)), kind, key);
}

// Each master gets a unit of its own, under a slot it owns, so a keyless command takes the same
// path through submit() and recover() as one with keys.
Error ClusterTarget::everywhere(std::string encoded, Pending::Kind kind, const std::string& what) {
    for (size_t m = 0; m < masters(); ++m)
        if (Error e = submit(oneCommand(slotOf(m), encoded), kind, what)) return e;
    return {};
}

void ClusterTarget::beginTransaction() {
    inTx_ = true;
    tx_.clear();
    txNames_.clear();
}

// Routes one command and either holds its parts in tx_ or submits them at once. A refused command
// is counted and logged but returns no error, so the copy goes on without it.
Error ClusterTarget::apply(const CommandArgs& argv) {
    Route r = routeCommand(argv);
    const std::string name(argv.empty() ? std::string_view() : argv[0]);
    switch (r.kind) {
        case Route::Kind::Refused:
            stats_.topology.commandsRefused.fetch_add(1, std::memory_order_relaxed);
            stats_.commandsFailed.fetch_add(1, std::memory_order_relaxed);
            logVerbatim("not applying " + printable(name) + " to the cluster target: " + r.reason);
            return {};
        case Route::Kind::Everywhere: {
            std::string cmd;
            appendEncodedArgs(cmd, argv);
            return everywhere(std::move(cmd), Pending::Kind::Apply, name);
        }
        case Route::Kind::Anywhere:
            r.parts.push_back({slotOf(0)});
            break;
        case Route::Kind::Keyed:
            break;
    }
    for (Route::Part& p : r.parts) {
        std::string cmd;
        appendEncodedArgs(cmd, p.whole ? argv : p.argv);
        // A split command's piece is no longer needed once encoded.
        p.argv.clear();
        if (inTx_) {
            tx_.push_back({p.slot, std::move(cmd)});
            if (!txNames_.empty()) txNames_ += ' ';
            txNames_ += printable(name);
            continue;
        }
        auto u = streamUnit(p.slot, {{p.slot, std::move(cmd)}}, false);
        if (!u) continue;
        // Read from the unit, since streamUnit() may return a lone command as a transaction, whose
        // answer is then EXEC's; and read before the unit is moved into submit().
        const auto kind = u->transaction ? Pending::Kind::Exec : Pending::Kind::Apply;
        if (Error e = submit(std::move(u), kind, name)) return e;
    }
    return {};
}

// A cluster runs a transaction on one hash slot only: one that spans slots becomes one per slot.
Error ClusterTarget::endTransaction() {
    inTx_ = false;
    if (tx_.empty()) return {};
    std::vector<std::vector<ResendUnit::Part>> perSlot;
    std::vector<std::string> owners;
    // Groups by slot in order of first appearance and keeps the commands' order inside each group:
    // slots 5, 9, 5 give one transaction of two commands for 5 and one of a single command for 9.
    // The owners are gathered for the log line only.
    for (ResendUnit::Part& p : tx_) {
        auto it = std::find_if(perSlot.begin(), perSlot.end(),
                               [&](const auto& parts) { return parts[0].slot == p.slot; });
        if (it == perSlot.end()) {
            perSlot.emplace_back();
            it = perSlot.end() - 1;
            const std::string& owner = *map_.ownerOf(p.slot);
            if (std::find(owners.begin(), owners.end(), owner) == owners.end())
                owners.push_back(owner);
        }
        it->push_back(std::move(p));
    }
    if (perSlot.size() > 1) {
        stats_.topology.transactionsSplit.fetch_add(1, std::memory_order_relaxed);
        logVerbatim("a source transaction (" + txNames_ + ") spans " +
                    std::to_string(perSlot.size()) + " hash slots on " +
                    std::to_string(owners.size()) +
                    " target masters: applied as one transaction per slot");
    }
    tx_.clear();
    for (auto& parts : perSlot) {
        const int slot = parts[0].slot;
        if (auto u = streamUnit(slot, std::move(parts), true))
            if (Error e = submit(std::move(u), Pending::Kind::Exec, "EXEC")) return e;
    }
    return {};
}

// Queues a unit on the master of its slot without waiting for the answer. A send that fails is not
// yet an error to the caller: recover() takes the unit over, and its result is what is returned.
Error ClusterTarget::submit(std::shared_ptr<const ResendUnit> unit, Pending::Kind kind,
                            const std::string& what) {
    // Any troubled master stops new sending, so that this unit cannot overtake an earlier one of
    // its slot that waits to be sent again. recover() refills byMaster_ and so invalidates this
    // loop's iterators, hence the break; the unit's master is looked up only afterwards, under the
    // new map.
    for (Target* t : byMaster_)
        if (t->troubled()) {
            if (Error e = recover()) return e;
            break;
        }
    Target& t = *byMaster_[static_cast<size_t>(map_.ownerIndex(unit->parts[0].slot))];
    Pending p{kind, what, ++seq_, unit};
    if (kind == Pending::Kind::Apply || kind == Pending::Kind::Exec) p.streamStart = streamStart_;
    Error e;
    if (unit->transaction) {
        // Into a lost connection these are kept unanswered; the EXEC carries the unit.
        (void)t.send(encodeCommand({"MULTI"}), {Pending::Kind::Internal, "MULTI"});
        for (const ResendUnit::Part& part : unit->parts)
            (void)t.send(part.cmd, {Pending::Kind::TxPart, "MULTI"});
        if (!unit->checkpoint.empty())
            (void)t.send(unit->checkpoint, {Pending::Kind::TxPart, "MULTI"});
        // Of the entries a transaction queues, only EXEC's holds the unit: with two commands and a
        // checkpoint that is five entries, but one thing to send again.
        e = t.send(encodeCommand({"EXEC"}), std::move(p));
    } else {
        e = t.send(unit->parts[0].cmd, std::move(p));
    }
    if (!e) return {};
    return recover();
}

Error ClusterTarget::flush() {
    // The first trouble ends the loop; recover() drains every master, which also writes what the
    // remaining ones have queued.
    for (Target* t : byMaster_)
        if (t->flush() || t->troubled()) return recover();
    return {};
}

Error ClusterTarget::drain() {
    // Another pass follows each recovery, and the loop ends once no master reports trouble.
    for (;;) {
        bool troubled = false;
        // The old value of troubled stands last, so that the short circuit never skips a master's
        // drain().
        for (Target* t : byMaster_) troubled = t->drain() || t->troubled() || troubled;
        if (!troubled) return {};
        if (Error e = recover()) return e;
    }
}

void ClusterTarget::noteRedirect(const std::string& error) {
    Redirect r;
    auto& s = stats_.topology;
    // Whatever does not parse as MOVED or ASK counts as TRYAGAIN. New addresses are kept for
    // useMap(), at most 64 so that its rounds stay bounded.
    if (parseRedirect(error, "", r)) {
        (r.kind == Redirect::Kind::Moved ? s.moved : s.ask).fetch_add(1, std::memory_order_relaxed);
        if (std::find(heardOf_.begin(), heardOf_.end(), r.addr) == heardOf_.end() &&
            heardOf_.size() < 64)
            heardOf_.push_back(r.addr);
    } else {
        s.tryagain.fetch_add(1, std::memory_order_relaxed);
    }
}

// Waits for every master's answers, gathers what was redirected or left unanswered by a lost
// master, reads the map again and sends those commands again in their original order.
Error ClusterTarget::recover() {
    // One deadline for the map and all the resends together, not one per command.
    const auto deadline = Clock::now() + std::chrono::seconds(timeoutSec_);
    std::vector<Redirected> redo;
    for (auto it = byAddr_.begin(); it != byAddr_.end();) {
        Target& t = *it->second;
        Error lost = t.drain();
        for (Redirected& r : t.takeRedirected()) redo.push_back(std::move(r));
        if (!lost) {
            ++it;
            continue;
        }
        size_t unanswered = 0;
        for (Pending& p : t.close()) {
            // MULTI and the commands within a transaction carry no unit; their EXEC stands for
            // them. The empty error given below marks an entry as unanswered rather than
            // redirected, which resend() relies on.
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
    // Units were gathered master by master: 3 and 7 from one and 5 from another go out as 3, 5, 7.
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

// Opens a connection for sending again on first use and keeps it. The pointer stays good until
// resendParts() erases that address, as a std::map does not move its entries.
Result<RespConn*> ClusterTarget::side(const std::string& addr) {
    auto it = side_.find(addr);
    if (it != side_.end()) return {&it->second, {}};
    auto c = RespConn::open(addr, "target", {auth_, 1000, std::min(timeoutSec_, 10)});
    if (!c.ok()) return {nullptr, c.err};
    // Named as the pipelines are, so that a new run ends it before reading checkpoints.
    if (!source_.empty()) (void)c.value.call({"CLIENT", "SETNAME", copyClientName(source_)});
    return {&side_.emplace(addr, std::move(c.value)).first->second, {}};
}

Error ClusterTarget::resend(Redirected& r, Clock::time_point deadline) {
    // Only an unanswered unit can have been applied already; a redirected one was turned away by
    // its master, so it skips the check. The count grows by the unit's commands: 3 for a
    // transaction of three.
    if (r.error.empty() && alreadyHeld(*r.pending.unit)) {
        if (r.pending.kind != Pending::Kind::Internal)
            stats_.commandsAlreadyApplied.fetch_add(r.pending.unit->parts.size(),
                                                    std::memory_order_relaxed);
        return {};
    }
    stats_.topology.commandsResent.fetch_add(1, std::memory_order_relaxed);
    return resendParts(r.pending, r.pending.unit->parts, r.error, deadline);
}

// Sends parts (one command, or a transaction's commands, all of one slot) on a plain connection
// and waits for the answer. After ASK a transaction goes as ASKING, MULTI…EXEC: the server
// keeps the flag for the whole transaction.
Error ClusterTarget::resendParts(const Pending& p, std::vector<ResendUnit::Part> parts,
                                 std::string hint, Clock::time_point deadline) {
    const bool tx = p.unit->transaction;
    std::string last = hint;
    // Each round sends one batch, which is then either done or put back ahead of the rest, so the
    // order holds over retries.
    while (!parts.empty()) {
        if (Clock::now() >= deadline) {
            return Error{"could not send " + printable(p.what) + " again within " +
                         std::to_string(timeoutSec_) + " s (--target-timeout): " + printable(last)};
        }
        Redirect ask;
        // ASK holds for the next try only and leaves map_ as it is; without it the slot's owner in
        // map_ is used.
        const bool asking = parseRedirect(hint, "", ask) && ask.kind == Redirect::Kind::Ask;
        const std::string* owner = map_.ownerOf(parts[0].slot);
        const std::string addr = asking ? ask.addr : *owner;
        std::vector<ResendUnit::Part> batch, rest;
        const int slot = parts[0].slot;
        // A transaction's batch takes the parts of the first slot and leaves others for a later
        // round; a single command always goes into the batch.
        for (ResendUnit::Part& part : parts)
            (!tx || part.slot == slot ? batch : rest).push_back(std::move(part));
        auto conn = side(addr);
        Error err = conn.err;
        std::vector<Reply> replies;
        if (!err) {
            RespConn& c = *conn.value;
            if (asking) c.appendEncoded(encodeCommand({"ASKING"}));
            if (tx) c.appendEncoded(encodeCommand({"MULTI"}));
            for (const ResendUnit::Part& part : batch) c.appendEncoded(part.cmd);
            // The checkpoint goes with the unit's last commands, all of its slot.
            const bool ckpt = tx && rest.empty() && !p.unit->checkpoint.empty();
            if (ckpt) c.appendEncoded(p.unit->checkpoint);
            if (tx) c.appendEncoded(encodeCommand({"EXEC"}));
            // Replies to read: with ASKING, three commands in a transaction and a checkpoint, 1 +
            // 3 + 2 + 1 = 7. The last is the answer that counts, from EXEC or the lone command.
            size_t expect = (asking ? 1 : 0) + batch.size() + (tx ? 2 : 0) + (ckpt ? 1 : 0);
            err = c.flush();
            replies.resize(expect);
            for (size_t i = 0; !err && i < expect; ++i) err = c.read(replies[i]);
        }
        std::string redirect;
        // Within a transaction the redirect may come on a queued command while EXEC answers only
        // that it was aborted, so all replies are searched and the first redirect is taken.
        for (const Reply& rep : replies)
            if (redirect.empty() && rep.isError() && isClusterRedirect(rep.str)) redirect = rep.str;
        // After an error the connection is dropped, because replies still unread would be taken
        // for those of the next batch; after a redirect alone all were read and it can be kept.
        if (err || !redirect.empty()) {
            // Not applied (or, for a connection lost after the write, perhaps applied: see
            // the README on what a lost master may double).
            if (err) side_.erase(addr);
            last = err ? err.msg : redirect;
            if (!redirect.empty()) noteRedirect(redirect);
            hint = redirect;
            parts = std::move(batch);
            parts.insert(parts.end(), std::make_move_iterator(rest.begin()),
                         std::make_move_iterator(rest.end()));
            const bool askNext = redirect.rfind("ASK ", 0) == 0;
            // MOVED or a lost connection means the map may be stale, so it is read again; ASK is
            // followed at once; TRYAGAIN and the like wait out kRetryPause first.
            if (redirect.rfind("MOVED ", 0) == 0 || err) {
                if (Error e = useMap(deadline)) return e;
            } else if (!askNext) {
                std::this_thread::sleep_for(kRetryPause);
            }
            continue;
        }
        Pending done = p;
        // The answer covers this batch only, so the accounting gets a unit with just its parts,
        // not the whole transaction.
        if (tx) {
            auto u = std::make_shared<ResendUnit>();
            u->parts = std::move(batch);
            u->transaction = true;
            done.unit = u;
        }
        accountReply(stats_, done, replies.back());
        parts = std::move(rest);
        hint.clear();
    }
    return {};
}
