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
    if (Error e = t->tryMap(seed)) return {nullptr, e};
    logf("target %s is a cluster of %zu masters: commands go to each by hash slot", seed.c_str(),
         t->masters());
    return {std::move(t), {}};
}

int ClusterTarget::slotOf(size_t master) const {
    for (int s = 0; s < kClusterSlots; ++s)
        if (map_.ownerIndex(s) == static_cast<int>(master)) return s;
    return 0;
}

Error ClusterTarget::restore(const std::string& key, std::string encoded,
                             std::shared_ptr<HeldPayload> held) {
    return submit(oneCommand(keyHashSlot(key), std::move(encoded)), Pending::Kind::Restore, key,
                  std::move(held));
}

size_t ClusterTarget::heldBytes() const {
    size_t n = 0;
    for (const auto& [addr, t] : byAddr_) n += t->heldBytes();
    return n;
}

std::vector<std::shared_ptr<HeldPayload>> ClusterTarget::takeRefused() {
    std::vector<std::shared_ptr<HeldPayload>> out = std::exchange(refused_, {});
    for (const auto& [addr, t] : byAddr_)
        for (auto& h : t->takeRefused()) out.push_back(std::move(h));
    return out;
}

Error ClusterTarget::sendFor(const std::string& key, std::string encoded, Pending::Kind kind) {
    return submit(oneCommand(keyHashSlot(key), std::move(encoded)), kind, key);
}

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

Error ClusterTarget::submit(std::shared_ptr<const ResendUnit> unit, Pending::Kind kind,
                            const std::string& what, std::shared_ptr<HeldPayload> held) {
    for (Target* t : byMaster_)
        if (t->troubled()) {
            if (Error e = recover()) return e;
            break;
        }
    Target& t = *byMaster_[static_cast<size_t>(map_.ownerIndex(unit->parts[0].slot))];
    Pending p{kind, what, ++seq_, unit};
    p.held = std::move(held);
    if (kind == Pending::Kind::Apply || kind == Pending::Kind::Exec) p.streamStart = streamStart_;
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
    for (Target* t : byMaster_)
        if (t->flush() || t->troubled()) return recover();
    return {};
}

Error ClusterTarget::drain() {
    for (;;) {
        bool troubled = false;
        for (Target* t : byMaster_) troubled = t->drain() || t->troubled() || troubled;
        if (!troubled) return {};
        if (Error e = recover()) return e;
    }
}
