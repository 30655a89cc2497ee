// How a cluster target is taken on: a usable slot map found, the run's claim on the target,
// every master's copying connection, and what the checkpoints say; at start and again after a
// lost master, within --retry-for while the cluster is not usable (CLUSTERDOWN, slots without a
// master during a failover).

#include <algorithm>
#include <thread>

#include "cli/options.h"
#include "escape.h"
#include "keys/own_keys.h"
#include "log.h"
#include "resp.h"
#include "target/cluster/cluster_checkpoint.h"
#include "target/cluster/cluster_target.h"
#include "wire/backoff.h"

namespace {

using namespace std::chrono_literals;

// A cluster that is not usable yet (a failover, a cluster just formed) rather than a wrong one.
bool passing(const Error& e) {
    if (e.connectionLost()) return true;
    for (const char* t : {"CLUSTERDOWN", "MASTERDOWN", "TRYAGAIN", "served by no master"})
        if (e.msg.find(t) != std::string::npos) return true;
    return false;
}

}  // namespace

Result<std::unique_ptr<ClusterTarget>> ClusterTarget::open(const Options& o, Stats& stats) {
    {
        auto conn = RespConn::open(o.seed, "target", targetCallOptions(o.auth, o.timeoutSec));
        if (!conn.ok()) return {nullptr, conn.err};
        auto cluster = isClusterNode(conn.value);
        if (!cluster.ok()) return {nullptr, cluster.err};
        if (!cluster.value) return {nullptr, {}};
    }
    std::unique_ptr<ClusterTarget> t(new ClusterTarget(o, stats));
    const auto deadline = Clock::now() + std::chrono::milliseconds(o.retryForMs);
    if (Error e = t->attachWithin({CopyClients::Which::AllBut, o.runId}, true, deadline))
        return {nullptr, e};
    logf("target %s is a cluster of %zu masters: commands go to each by hash slot", o.seed.c_str(),
         t->masters());
    return {std::move(t), {}};
}

// What was sent into the lost cluster is not waited for: its checkpoints say what took effect.
Result<ResumePoint> ClusterTarget::reconnect(const Error& why, int64_t retryForMs) {
    stats_.topology.mastersLost.fetch_add(1, std::memory_order_relaxed);
    logVerbatim("target master lost (" + printable(why.msg) +
                "): going on from what the target cluster's checkpoints hold once every slot has "
                "a master again, for up to " +
                formatDuration(retryForMs));
    forgetAll();
    const auto deadline = Clock::now() + std::chrono::milliseconds(retryForMs);
    if (Error e = attachWithin({CopyClients::Which::Only, o_.runId}, false, deadline))
        return {{}, e};
    stats_.targetFaults.reconnects.fetch_add(1, std::memory_order_relaxed);
    logf("target cluster %s: %zu masters again", printable(o_.seed).c_str(), masters());
    return {resume_, {}};
}

void ClusterTarget::forgetAll() {
    byMaster_.clear();
    byAddr_.clear();
    side_.clear();
    slots_.assign(kClusterSlots, Slot{});
    backlog_.clear();
    held_.clear();
    inFlight_ = 0;
    inTx_ = false;
    txParts_.clear();
    txOrder_.clear();
    txStart_.reset();
    applied_.clear();
    refused_.clear();
}

Error ClusterTarget::attachWithin(const CopyClients& pick, bool claim, Clock::time_point deadline) {
    Backoff backoff(100ms, 2s);
    bool said = false;
    for (;;) {
        Error e = attach(pick, claim);
        if (!e) return {};
        if (e.kind == ErrorKind::Superseded || !passing(e)) return e;
        if (Clock::now() >= deadline) {
            return Error{"the target cluster " + printable(o_.seed) +
                         " did not become usable within " + formatDuration(o_.retryForMs) +
                         " (--retry-for): " + e.msg};
        }
        if (!said) {
            said = true;
            logVerbatim("target cluster " + printable(o_.seed) + " is not usable yet (" +
                        printable(e.msg) + "); waiting for it for up to " +
                        formatDuration(o_.retryForMs));
        }
        byMaster_.clear();
        byAddr_.clear();
        std::this_thread::sleep_for(std::min<Clock::duration>(backoff.next(), 1s));
    }
}

// Claim first, then the other runs' connections ended, then our own opened and the claim
// checked: of two runs, the one whose claim came last goes on, and the other one's connections
// end before it could write after that.
Error ClusterTarget::attach(const CopyClients& pick, bool claim) {
    if (Error e = findMap(Clock::now())) return e;
    const int home = homeSlot(o_.shardSlots);
    const std::string homeKey = slotCheckpointKey(o_.source, home);
    auto owner =
        RespConn::open(*map_.ownerOf(home), "target", targetCallOptions(o_.auth, o_.timeoutSec));
    if (!owner.ok()) return owner.err;
    if (claim) {
        if (Error e = claimTarget(owner.value, homeKey, o_.runId)) return e;
    }
    for (const std::string& m : map_.masters()) {
        auto c = RespConn::open(m, "target", targetCallOptions(o_.auth, o_.timeoutSec));
        if (!c.ok()) return c.err;
        endCopyingClients(c.value, o_.source, pick);
    }
    if (Error e = connectMasters()) return e;
    if (Error e = checkOwner(callOn(owner.value), homeKey, o_.runId)) return e;
    auto found = readSlotRecords(map_, o_.shardSlots, o_.auth, o_.source, o_.timeoutSec);
    if (!found.ok()) return found.err;
    planResume(std::move(found.value));
    return {};
}

// The source continues at the lowest slot's position, and each slot's commands up to its own
// are passed over.
void ClusterTarget::planResume(ClusterFind found) {
    ClusterResume plan = planClusterResume(found, o_.shardSlots);
    resume_ = {};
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
    raiseHeld(plan.at.offset);
    logf(
        "target cluster %s holds checkpoints of %s for every slot of the shard: replication id "
        "%s, lowest offset %lld; resuming there",
        printable(o_.seed).c_str(), printable(o_.source).c_str(), printable(plan.at.replId).c_str(),
        static_cast<long long>(plan.at.offset));
}

// Asks every node known until one gives a map where every slot has a master, or the time is up.
Error ClusterTarget::findMap(Clock::time_point deadline) {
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
        if (Clock::now() >= deadline) return last;
        std::this_thread::sleep_for(200ms);
    }
}

Error ClusterTarget::tryMap(const std::string& addr) {
    auto conn = RespConn::open(addr, "target", {o_.auth, 1000, std::min(o_.timeoutSec, 5)});
    if (!conn.ok()) return conn.err;
    auto map = readSlotMap(conn.value);
    if (!map.ok()) return map.err;
    if (int n = map.value.unserved(); n > 0) {
        return Error{"target cluster " + addr + ": " + std::to_string(n) + " of " +
                     std::to_string(kClusterSlots) + " hash slots are served by no master"};
    }
    map_ = std::move(map.value);
    return {};
}

// One pipeline per master of the map; those that work are kept. A node that serves no slot any
// more (a demoted master) answers what it was sent before it goes: a redirect, held for its slot.
Error ClusterTarget::connectMasters() {
    const std::vector<std::string>& masters = map_.masters();
    for (size_t i = 0; i < masters.size(); ++i) {
        const std::string& m = masters[i];
        auto it = byAddr_.find(m);
        if (it != byAddr_.end() && !it->second.conn->failure()) continue;
        auto t = TargetConn::connect(m, o_.auth, stats_, o_.timeoutSec,
                                     copyClientName(o_.source, o_.runId));
        if (!t.ok()) return t.err;
        Master master{std::move(t.value), std::make_unique<MasterKeeper>(), -1};
        master.conn->keepWith(master.keeper.get());
        master.conn->setOnHeld([this, m](int64_t offset) { noteHeld(m, offset); });
        master.conn->setStallCheck(stallCheck(m, slotOf(i)));
        if (wake_) master.conn->onFailure(wake_);
        byAddr_[m] = std::move(master);
    }
    std::vector<std::string> gone;
    for (auto& [addr, m] : byAddr_) {
        if (std::find(masters.begin(), masters.end(), addr) != masters.end()) continue;
        if (Error e = m.conn->drain()) return e;
        gone.push_back(addr);
    }
    byMaster_.clear();
    for (const std::string& m : masters) byMaster_.push_back(&byAddr_.at(m));
    if (Error e = collect()) return e;
    for (const std::string& addr : gone) byAddr_.erase(addr);
    return {};
}

// Run on a silent master's reply thread: the other nodes are asked who serves one of its
// slots, so that a failover is followed as soon as the cluster has made it.
std::function<std::string(int)> ClusterTarget::stallCheck(const std::string& addr, int slot) {
    std::vector<std::string> others;
    for (const std::string& m : map_.masters())
        if (m != addr) others.push_back(m);
    for (const std::string& h : heardOf_)
        if (h != addr) others.push_back(h);
    if (o_.seed != addr) others.push_back(o_.seed);
    return [others, addr, slot, auth = o_.auth](int silent) -> std::string {
        if (silent % 2 != 0) return "";
        for (const std::string& o : others) {
            auto c = RespConn::open(o, "target", {auth, 1000, 1});
            if (!c.ok()) continue;
            auto map = readSlotMap(c.value);
            if (!map.ok()) continue;
            const std::string* owner = map.value.ownerOf(slot);
            if (owner && *owner != addr)
                return "hash slot " + std::to_string(slot) + " is now served by " + *owner;
            return "";
        }
        return "";
    };
}
