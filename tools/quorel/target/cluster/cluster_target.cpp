#include "target/cluster/cluster_target.h"

#include <algorithm>
#include <utility>

#include "commands/cluster_route.h"
#include "escape.h"
#include "log.h"
#include "resp.h"
#include "target/cluster/cluster_checkpoint.h"
#include "wire/hash_slot.h"

namespace {

std::shared_ptr<const ResendUnit> oneCommand(int slot, std::string cmd) {
    auto u = std::make_shared<ResendUnit>();
    u->parts.push_back({slot, std::move(cmd)});
    return u;
}

}  // namespace

Result<std::unique_ptr<ClusterTarget>> ClusterTarget::open(const Options& o, Stats& stats) {
    auto conn = RespConn::open(o.seed, "target", {o.auth, 5000, 10});
    if (!conn.ok()) return {nullptr, conn.err};
    auto cluster = isClusterNode(conn.value);
    if (!cluster.ok()) return {nullptr, cluster.err};
    if (!cluster.value) return {nullptr, {}};
    auto map = readSlotMap(conn.value);
    if (!map.ok()) return {nullptr, map.err};
    if (int n = map.value.unserved(); n > 0) {
        return {nullptr, Error{"target cluster " + o.seed + ": " + std::to_string(n) + " of " +
                               std::to_string(kClusterSlots) +
                               " hash slots are served by no master; not copying into it"}};
    }
    std::unique_ptr<ClusterTarget> t(new ClusterTarget(o, stats));
    // Before the copying connections open: the earlier run's are ended on the way.
    auto found = readSlotCheckpoints(map.value, o.auth, o.source);
    if (!found.ok()) return {nullptr, found.err};
    if (Error e = t->tryMap(o.seed)) return {nullptr, e};
    logf("target %s is a cluster of %zu masters: commands go to each by hash slot", o.seed.c_str(),
         t->masters());
    t->planResume(std::move(found.value));
    return {std::move(t), {}};
}

// The source continues at the lowest slot checkpoint, and each slot's commands up to its own
// checkpoint are passed over.
void ClusterTarget::planResume(std::vector<std::optional<Checkpoint>> found) {
    ClusterResume plan = planClusterResume(found);
    switch (plan.kind) {
        case ClusterResume::Kind::Fresh:
            return;
        case ClusterResume::Kind::CopyAgain:
            resume_.kind = ResumePoint::Kind::CopyAgain;
            logf("target cluster %s %s for %s: copying again with REPLACE",
                 printable(o_.seed).c_str(), plan.why.c_str(), printable(o_.source).c_str());
            return;
        case ClusterResume::Kind::Continue:
            break;
    }
    resume_ = {ResumePoint::Kind::Continue, plan.at};
    applied_ = std::move(plan.applied);
    logf(
        "target cluster %s holds checkpoints of %s in every hash slot: replication id %s, "
        "lowest offset %lld; resuming there",
        printable(o_.seed).c_str(), printable(o_.source).c_str(), printable(plan.at.replId).c_str(),
        static_cast<long long>(plan.at.offset));
}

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

int ClusterTarget::slotOf(size_t master) const {
    for (int s = 0; s < kClusterSlots; ++s)
        if (map_.ownerIndex(s) == static_cast<int>(master)) return s;
    return 0;
}

// Skipping what an earlier run applied is for its stream only: this copy replaces it.
Error ClusterTarget::beginSnapshot() {
    applied_.clear();
    return markSnapshot();
}

Error ClusterTarget::loadFunction(const std::string& code) {
    return everywhere(encodeCommand({"FUNCTION", "LOAD", "REPLACE", code}), Pending::Kind::Function,
                      "FUNCTION LOAD");
}

Error ClusterTarget::sendKey(const KeyCommand& c) {
    return submit(oneCommand(keyHashSlot(c.key), std::string(c.encoded)), c.kind, c.key, c.held);
}

Error ClusterTarget::endSnapshot(const StreamStart& start) {
    if (start.replId.empty()) return {};
    return writeBaseCheckpoints({false, start.replId, start.offset, 0});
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

Error ClusterTarget::everywhere(std::string encoded, Pending::Kind kind, const std::string& what) {
    for (size_t m = 0; m < masters(); ++m)
        if (Error e = submit(oneCommand(slotOf(m), encoded), kind, what)) return e;
    return {};
}

Error ClusterTarget::apply(const CommandArgs& argv, int64_t, const StreamPlace& at) {
    checkpointAt(at, at.start);
    return applyCommand(argv);
}

// Until its EXEC goes, the target holds none of the transaction.
void ClusterTarget::beginTransaction(const StreamPlace& at) {
    inTx_ = true;
    tx_.clear();
    txNames_.clear();
    releaseTransaction();
    txStart_ = at.start;
    stats_.acks.sent(at.start);
}

// The EXEC, once sent, answers for the transaction in the MULTI's place.
void ClusterTarget::releaseTransaction() {
    if (txStart_) stats_.acks.answered(*txStart_);
    txStart_.reset();
}

Error ClusterTarget::dropOpen() {
    inTx_ = false;
    tx_.clear();
    txStart_.reset();
    return {};
}

Error ClusterTarget::applyCommand(const CommandArgs& argv) {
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
        const auto kind = u->transaction ? Pending::Kind::Exec : Pending::Kind::Apply;
        if (Error e = submit(std::move(u), kind, name)) return e;
    }
    return {};
}

// A cluster runs a transaction on one hash slot only: one that spans slots becomes one per slot.
Error ClusterTarget::endTransaction(const StreamPlace& at) {
    checkpointAt(at, txStart_.value_or(-1));
    inTx_ = false;
    std::vector<std::vector<ResendUnit::Part>> perSlot;
    std::vector<std::string> owners;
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
    tx_.clear();
    if (perSlot.size() > 1) {
        stats_.topology.transactionsSplit.fetch_add(1, std::memory_order_relaxed);
        logVerbatim("a source transaction (" + txNames_ + ") spans " +
                    std::to_string(perSlot.size()) + " hash slots on " +
                    std::to_string(owners.size()) +
                    " target masters: applied as one transaction per slot");
    }
    Error err = sendUnits(perSlot);
    releaseTransaction();
    return err;
}

Error ClusterTarget::sendUnits(const std::vector<std::vector<ResendUnit::Part>>& perSlot) {
    for (const auto& parts : perSlot) {
        const int slot = parts[0].slot;
        if (auto u = streamUnit(slot, parts, true))
            if (Error e = submit(std::move(u), Pending::Kind::Exec, "EXEC")) return e;
    }
    return {};
}

// Every few seconds of the stream outside a source transaction, every slot's checkpoint is
// brought to where the stream stands.
Error ClusterTarget::advanced(const StreamPlace& at, bool) {
    if (at.replId.empty() || inTx_ || Clock::now() < nextRefresh_) return {};
    nextRefresh_ = Clock::now() + kCheckpointRefresh;
    checkpointAt(at, at.start);
    return refreshCheckpoints();
}

Error ClusterTarget::submit(std::shared_ptr<const ResendUnit> unit, Pending::Kind kind,
                            const std::string& what, std::shared_ptr<HeldPayload> held) {
    for (Master* m : byMaster_)
        if (m->conn->troubled()) {
            if (Error e = recover()) return e;
            break;
        }
    TargetConn& t = *byMaster_[static_cast<size_t>(map_.ownerIndex(unit->parts[0].slot))]->conn;
    Pending p{kind, what, ++seq_, unit};
    p.held = std::move(held);
    if (kind == Pending::Kind::Apply || kind == Pending::Kind::Exec) p.streamStart = streamStart_;
    if (kind == Pending::Kind::Exec) p.unitCommands = unit->parts.size();
    Error e;
    if (unit->transaction) {
        // Into a lost connection these are kept unanswered; the EXEC carries the unit.
        (void)t.send(encodeCommand({"MULTI"}), {Pending::Kind::Internal, "MULTI"});
        for (const ResendUnit::Part& part : unit->parts)
            (void)t.send(part.cmd, {Pending::Kind::TxPart, "MULTI"});
        if (!unit->checkpoint.empty())
            (void)t.send(unit->checkpoint, {Pending::Kind::TxPart, "MULTI"});
        e = t.send(encodeCommand({"EXEC"}), std::move(p));
    } else {
        e = t.send(unit->parts[0].cmd, std::move(p));
    }
    if (!e) return {};
    return recover();
}

Error ClusterTarget::flush() {
    for (Master* m : byMaster_)
        if (m->conn->flush() || m->conn->troubled()) return recover();
    return {};
}

Error ClusterTarget::drain() {
    for (;;) {
        bool troubled = false;
        for (Master* m : byMaster_) troubled = m->conn->drain() || m->conn->troubled() || troubled;
        if (!troubled) return {};
        if (Error e = recover()) return e;
    }
}
