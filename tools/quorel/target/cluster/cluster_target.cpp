#include "target/cluster/cluster_target.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "commands/cluster_route.h"
#include "commands/replay_safe.h"
#include "escape.h"
#include "keys/own_keys.h"
#include "log.h"
#include "resp.h"
#include "target/cluster/cluster_checkpoint.h"
#include "wire/hash_slot.h"

ClusterTarget::ClusterTarget(Options o, Stats& stats)
    : o_(std::move(o)), stats_(stats), slots_(kClusterSlots), cover_(o_.shardSlots) {}

ClusterTarget::~ClusterTarget() = default;

// A cluster has database 0 only: every source database lands there, said once when a second
// one shows up.
bool ClusterTarget::takes(int64_t sourceDb, int64_t) {
    if (sourceDbs_.insert(sourceDb).second && sourceDbs_.size() == 2 && o_.sayDatabases) {
        logf(
            "the source holds keys in more than one database (%lld and %lld): on the cluster "
            "target they all meet in database 0 (--filterdb picks one)",
            static_cast<long long>(*sourceDbs_.begin()),
            static_cast<long long>(*sourceDbs_.rbegin()));
    }
    return true;
}

ClusterTarget::Master& ClusterTarget::ownerOf(int slot) {
    return *byMaster_[static_cast<size_t>(map_.ownerIndex(slot))];
}

int ClusterTarget::slotOf(size_t master) const {
    for (int s = 0; s < kClusterSlots; ++s)
        if (map_.ownerIndex(s) == static_cast<int>(master)) return s;
    return 0;
}

Error ClusterTarget::loadFunction(const std::string& code) {
    return everywhere(encodeCommand({"FUNCTION", "LOAD", "REPLACE", code}), Pending::Kind::Function,
                      "FUNCTION LOAD");
}

Error ClusterTarget::everywhere(std::string encoded, Pending::Kind kind, const std::string& what) {
    for (size_t m = 0; m < masters(); ++m) {
        auto u = std::make_shared<ResendUnit>();
        u->slot = slotOf(m);
        u->cmds.add(encoded);
        if (Error e = submit(u, Pending{kind, what, ++seq_, u})) return e;
    }
    return {};
}

Error ClusterTarget::sendKey(const KeyCommand& c) {
    if (Error e = collect()) return e;
    if (Error e = retryHeld()) return e;
    auto u = std::make_shared<ResendUnit>();
    u->slot = keyHashSlot(c.key);
    u->cmds.add(c.encoded);
    Pending p{c.kind, c.key, ++seq_, u};
    p.held = c.held;
    Slot& slot = slots_[static_cast<size_t>(u->slot)];
    // Behind what a redirect holds up in its slot, in order.
    if (!slot.held.empty()) {
        slot.held.push_back({std::move(p), ""});
        return {};
    }
    return submit(u, std::move(p));
}

size_t ClusterTarget::heldBytes() const {
    size_t n = 0;
    for (const auto& [addr, m] : byAddr_) n += m.conn->heldBytes();
    return n;
}

std::vector<std::shared_ptr<HeldPayload>> ClusterTarget::takeRefused() {
    std::vector<std::shared_ptr<HeldPayload>> out = std::exchange(refused_, {});
    for (const auto& [addr, m] : byAddr_)
        for (auto& h : m.conn->takeRefused()) out.push_back(std::move(h));
    return out;
}

Error ClusterTarget::apply(const CommandArgs& argv, int64_t, const StreamPlace& at) {
    if (Error e = collect()) return e;
    if (Error e = retryHeld()) return e;
    replId_ = at.replId;
    streamEnd_ = at.end;
    streamDb_ = at.sourceDb;
    return applyRoute(argv, at);
}

Error ClusterTarget::applyRoute(const CommandArgs& argv, const StreamPlace& at) {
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
        // A slot the source moved to the shard: its floors cover it from now on.
        if (!cover_.empty()) cover_[static_cast<size_t>(p.slot)] = true;
        const CommandArgs& args = p.whole ? argv : p.argv;
        const bool safe = replaySafe(args);
        if (inTx_) {
            SlotAtom& part = txParts_[p.slot];
            if (part.cmds.empty()) txOrder_.push_back(p.slot);
            part.cmds.addArgs(args);
            part.safe = part.safe && safe;
            if (!txNames_.empty()) txNames_ += ' ';
            txNames_ += printable(name);
            p.argv.clear();
            continue;
        }
        SlotAtom atom{{}, at.start, at.end, at.sourceDb, safe, false};
        atom.cmds.addArgs(args);
        // A split command's piece is no longer needed once encoded.
        p.argv.clear();
        if (Error e = addAtom(p.slot, std::move(atom))) return e;
    }
    return {};
}

// Until its EXEC comes, the target holds none of the transaction.
void ClusterTarget::beginTransaction(const StreamPlace& at) {
    inTx_ = true;
    txParts_.clear();
    txOrder_.clear();
    txNames_.clear();
    if (txStart_) stats_.acks.answered(*txStart_);
    txStart_ = at.start;
    stats_.acks.sent(at.start);
}

// A cluster runs a transaction on one hash slot only: one that spans slots becomes one per slot.
Error ClusterTarget::endTransaction(const StreamPlace& at) {
    inTx_ = false;
    if (txOrder_.size() > 1) {
        std::set<int> owners;
        for (int s : txOrder_) owners.insert(map_.ownerIndex(s));
        stats_.topology.transactionsSplit.fetch_add(1, std::memory_order_relaxed);
        logVerbatim("a source transaction (" + txNames_ + ") spans " +
                    std::to_string(txOrder_.size()) + " hash slots on " +
                    std::to_string(owners.size()) +
                    " target masters: applied as one transaction per slot");
    }
    Error err;
    for (int s : txOrder_) {
        SlotAtom part = std::move(txParts_[s]);
        part.start = txStart_.value_or(at.start);
        part.end = at.end;
        part.db = at.sourceDb;
        part.whole = true;
        if (!err) err = addAtom(s, std::move(part));
    }
    txParts_.clear();
    txOrder_.clear();
    if (txStart_) stats_.acks.answered(*txStart_);
    txStart_.reset();
    return err;
}

// What an earlier run applied is passed over; the rest waits its slot's turn.
Error ClusterTarget::addAtom(int s, SlotAtom atom) {
    if (!applied_.empty() && atom.end <= applied_[static_cast<size_t>(s)]) {
        stats_.commandsAlreadyApplied.fetch_add(atom.cmds.size(), std::memory_order_relaxed);
        return {};
    }
    Slot& slot = slots_[static_cast<size_t>(s)];
    if (slot.inFlight != 0 && slot.queue.full()) {
        if (Error e = waitForSlot(s)) return e;
    }
    if (slot.queue.empty()) backlog_.push_back(s);
    slot.queue.add(std::move(atom));
    return dispatch(s);
}

Error ClusterTarget::dispatch(int s) {
    Slot& slot = slots_[static_cast<size_t>(s)];
    if (slot.inFlight != 0 || !slot.held.empty() || slot.queue.empty()) return {};
    return sendUnit(s, slot.queue.take());
}

// One unit of a slot: a transaction, with the slot's checkpoint where it must have one, or its
// commands plain, the last of them answering for the unit.
Error ClusterTarget::sendUnit(int s, SlotUnit u) {
    Slot& slot = slots_[static_cast<size_t>(s)];
    const uint64_t seq = ++seq_;
    slot.inFlight = seq;
    ++inFlight_;
    slot.inFlightStart = u.starts.front();
    slot.inFlightDb = u.db;
    auto unit = std::make_shared<ResendUnit>();
    unit->slot = s;
    unit->tracked = true;
    unit->transaction = u.transaction;
    unit->start = u.starts.front();
    unit->db = u.db;
    if (u.checkpoint && !replId_.empty())
        unit->checkpoint = encodeCommand({"HSET", slotCheckpointKey(o_.source, s), kPosField,
                                          formatCheckpoint({false, replId_, u.end, u.db})});
    unit->cmds = std::move(u.cmds);
    if (unit->transaction) {
        Pending p{Pending::Kind::Exec, "EXEC", seq, unit};
        p.streamStart = unit->start;
        p.unitCommands = unit->cmds.size();
        for (size_t i = 0; i < unit->cmds.size(); ++i)
            p.batch.push_back({std::string(commandName(unit->cmds.at(i))), true});
        if (!unit->checkpoint.empty()) p.batch.push_back({"HSET checkpoint", false});
        return submit(unit, std::move(p));
    }
    unit->starts = std::move(u.starts);
    TargetConn& t = *ownerOf(s).conn;
    for (size_t i = 0; i < unit->cmds.size(); ++i) {
        Pending p{Pending::Kind::Apply, std::string(commandName(unit->cmds.at(i))), seq, unit};
        p.part = static_cast<uint32_t>(i);
        p.streamStart = unit->starts[i];
        if (Error e = t.send(unit->cmds.at(i), std::move(p))) return e;
    }
    return {};
}

// A transaction unit, or a single command outside the stream's slot units.
Error ClusterTarget::submit(std::shared_ptr<ResendUnit> unit, Pending p) {
    TargetConn& t = *ownerOf(unit->slot).conn;
    if (!unit->transaction) return t.send(unit->cmds.at(0), std::move(p));
    // Into a lost connection these go nowhere; the copy starts again from the checkpoints.
    (void)t.send(encodeCommand({"MULTI"}), {Pending::Kind::Internal, "MULTI"});
    for (size_t i = 0; i < unit->cmds.size(); ++i)
        (void)t.send(unit->cmds.at(i), {Pending::Kind::TxPart, "MULTI"});
    if (!unit->checkpoint.empty()) (void)t.send(unit->checkpoint, {Pending::Kind::TxPart, "MULTI"});
    return t.send(encodeCommand({"EXEC"}), std::move(p));
}

// A busy slot gathers a unit's worth; more waits until the one in flight is answered.
Error ClusterTarget::waitForSlot(int s) {
    Slot& slot = slots_[static_cast<size_t>(s)];
    while (slot.inFlight != 0) {
        if (Error f = failure()) return f;
        if (Error e = ownerOf(s).conn->flush()) return e;
        ownerOf(s).keeper->wait(100);
        if (Error e = collect()) return e;
        if (Error e = retryHeld()) return e;
    }
    return {};
}

Error ClusterTarget::advanced(const StreamPlace& at, bool sourceIdle) {
    replId_ = at.replId;
    streamEnd_ = at.end;
    streamDb_ = at.sourceDb;
    if (Error e = collect()) return e;
    if (Error e = retryHeld()) return e;
    if (std::exchange(keptAlive_, false) && sourceIdle) return settleFloors(at);
    return writeFloors(at);
}

// A new snapshot follows: what the old stream left waiting goes, the snapshot replaces it.
Error ClusterTarget::dropOpen() {
    inTx_ = false;
    txParts_.clear();
    txOrder_.clear();
    txStart_.reset();
    for (int s : backlog_) slots_[static_cast<size_t>(s)].queue.clear();
    for (int s : held_) slots_[static_cast<size_t>(s)].held.clear();
    backlog_.clear();
    held_.clear();
    return {};
}

// Sends what the slots hold back for units in flight, waiting for those answers where a slot
// has more to send; what a redirect holds up waits for its retry.
Error ClusterTarget::flush() {
    for (;;) {
        if (Error e = collect()) return e;
        if (Error e = retryHeld()) return e;
        Master* waitOn = nullptr;
        // The slots with something queued, those that went empty dropped on the way.
        size_t kept = 0;
        for (int s : backlog_) {
            const Slot& slot = slots_[static_cast<size_t>(s)];
            if (slot.queue.empty()) continue;
            backlog_[kept++] = s;
            if (!waitOn && slot.inFlight != 0 && slot.held.empty()) waitOn = &ownerOf(s);
        }
        backlog_.resize(kept);
        for (Master* m : byMaster_)
            if (Error e = m->conn->flush()) return e;
        if (!waitOn) return {};
        if (Error f = failure()) return f;
        waitOn->keeper->wait(100);
    }
}

Error ClusterTarget::drain() {
    for (;;) {
        if (Error e = flush()) return e;
        for (Master* m : byMaster_)
            if (Error e = m->conn->drain()) return e;
        if (Error e = collect()) return e;
        if (Error e = retryHeld()) return e;
        if (settled()) return {};
        if (!held_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Nothing waits: every slot's units are answered and nothing is held up.
bool ClusterTarget::settled() {
    if (!held_.empty() || inFlight_ > 0) return false;
    for (int s : backlog_)
        if (!slots_[static_cast<size_t>(s)].queue.empty()) return false;
    return true;
}

Error ClusterTarget::failure() {
    for (const auto& [addr, m] : byAddr_)
        if (Error f = m.conn->failure()) return f;
    return {};
}

void ClusterTarget::onLost(std::function<void()> wake) {
    wake_ = std::move(wake);
    for (auto& [addr, m] : byAddr_) m.conn->onFailure(wake_);
}
