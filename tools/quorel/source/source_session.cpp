/*
 * Reads CLUSTER NODES replies into a description of the source's shard, and uses it to keep a
 * replication link to that shard across lost connections and failovers. learnCluster() records the
 * shard before the copy. After a loss, reconnect() asks candidate() for an address, opens a link
 * there, and adopts the address once the handshake succeeds. A snapshot that was begun but failed
 * goes through fullCopyFailed(), which has a slower back-off of its own. Both work against one
 * time limit, started by the first call to deadline() and cleared by recovered(), so the caller
 * must report progress or later losses share the old limit.
 */
#include "source/source_session.h"

#include <algorithm>
#include <thread>

#include "escape.h"
#include "host_port.h"
#include "log.h"
#include "numbers.h"
#include "source/cluster_nodes.h"
#include "text.h"
#include "wire/resp_conn.h"
#include "wire/slot_map.h"

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// Finds the answering node first, then takes the slots from its master's line, because a replica's
// own line lists none. When a replica answers whose master holds 0-5460, the result has
// selfIsMaster false, slot 0 and flags 0 to 5460 set. A text without a myself entry is an error,
// since the shard could not be told.
Result<ClusterShard> parseClusterShard(std::string_view text, std::string_view askedAddr) {
    auto nodes = parseClusterNodes(text, askedAddr);
    if (!nodes.ok()) return {{}, nodes.err};
    const ClusterNode* self = nullptr;
    for (const auto& n : nodes.value) {
        if (n.hasFlag("myself")) self = &n;
    }
    if (!self) return {{}, Error{"CLUSTER NODES names no node as myself"}};
    ClusterShard shard;
    shard.selfIsMaster = self->hasFlag("master");
    shard.masterId = shard.selfIsMaster ? self->id : self->masterId;
    const std::string& masterId = shard.masterId;
    for (const auto& n : nodes.value) {
        // When the answering node is a replica, its master is among the others too.
        if (&n != self) shard.others.push_back(n.addr);
        if (n.id != masterId) continue;
        for (auto [lo, hi] : n.slots) {
            // Ranges may come in any order: 100-200 followed by 5-10 leaves slot at 5.
            if (shard.slot < 0 || lo < shard.slot) shard.slot = lo;
            // Sized at the first range only, so a shard without slots keeps an empty vector
            // alongside slot -1.
            if (shard.slots.empty()) shard.slots.assign(kClusterSlots, false);
            for (int s = lo; s <= hi; ++s) shard.slots[static_cast<size_t>(s)] = true;
        }
    }
    return {std::move(shard), {}};
}

Result<std::vector<ClusterMaster>> parseClusterMasters(std::string_view text,
                                                       std::string_view askedAddr) {
    auto nodes = parseClusterNodes(text, askedAddr);
    if (!nodes.ok()) return {{}, nodes.err};
    std::vector<ClusterMaster> masters;
    for (const auto& n : nodes.value) {
        // The failure flags are not looked at here: a master marked as failing is still listed
        // while it holds slots.
        if (!n.hasFlag("master") || n.slots.empty()) continue;
        ClusterMaster m{n.addr, std::vector<bool>(kClusterSlots, false), {}, n.hasFlag("myself")};
        for (auto [lo, hi] : n.slots)
            for (int s = lo; s <= hi; ++s) m.slots[static_cast<size_t>(s)] = true;
        // Replicas are matched by their master's node id, which stays the same when an address
        // changes.
        for (const auto& r : nodes.value)
            if (r.masterId == n.id) m.replicas.push_back(r.addr);
        masters.push_back(std::move(m));
    }
    return {std::move(masters), {}};
}

// An unreadable text and a slot without a healthy master both give an empty string, so a caller
// can simply ask the next node.
std::string masterServing(std::string_view text, int slot, std::string_view askedAddr) {
    auto nodes = parseClusterNodes(text, askedAddr);
    if (!nodes.ok()) return "";
    for (const auto& n : nodes.value) {
        // A failed master keeps its slots in the listing until a replica is promoted. Passing over
        // it avoids handing back the dead address in the meantime.
        if (!n.hasFlag("master") || n.hasFlag("fail") || n.hasFlag("fail?") ||
            n.hasFlag("noaddr")) {
            continue;
        }
        for (auto [lo, hi] : n.slots) {
            if (slot >= lo && slot <= hi) return n.addr;
        }
    }
    return "";
}

namespace {

bool healthyMaster(const ClusterNode& n) {
    return n.hasFlag("master") && !n.hasFlag("fail") && !n.hasFlag("fail?") && !n.hasFlag("noaddr");
}

}  // namespace

// Tries the node id before the slot, because resharding can give the slot to another shard.
// Suppose A was the master and B is promoted: while A is marked fail, the slot lookup finds B;
// once A is back as a replica, its masterId leads to B directly.
std::string masterOfShard(std::string_view text, std::string_view masterId, int slot,
                          std::string_view askedAddr) {
    auto nodes = parseClusterNodes(text, askedAddr);
    if (!nodes.ok()) return "";
    const ClusterNode* was = nullptr;
    for (const auto& n : nodes.value)
        if (n.id == masterId) was = &n;
    // A master that lost this slot but is healthy is still the one to follow.
    if (was && healthyMaster(*was)) return was->addr;
    // Failed over, and back as a replica of the master that took its place.
    if (was && !was->hasFlag("master")) {
        for (const auto& n : nodes.value)
            if (n.id == was->masterId && healthyMaster(n)) return n.addr;
    }
    return masterServing(text, slot, askedAddr);
}

SourceSession::SourceSession(const SyncOptions& opts, Stats& stats)
    : opts_(opts), stats_(stats), addr_(opts.from) {}

// Each early return leaves cluster_ false, which makes candidate() stay with the configured
// address. Only a node known to be in a cluster, but whose shard cannot be told, gets a log line.
void SourceSession::learnCluster() {
    RespConn::Options o{sourceAccess(opts_), 5000, 10};
    // A source that cannot be reached is reported by the replication handshake right after.
    auto conn = RespConn::open(addr_, "source", o);
    if (!conn.ok()) return;
    auto isCluster = isClusterNode(conn.value);
    if (!isCluster.ok() || !isCluster.value) return;
    auto nodes = conn.value.call({"CLUSTER", "NODES"});
    auto shard = nodes.ok() ? parseClusterShard(nodes.value.str, addr_)
                            : Result<ClusterShard>{{}, nodes.err};
    if (!shard.ok() || shard.value.slot < 0) {
        logf("source %s: cannot tell its shard (%s); a failover will not be followed",
             printable(addr_).c_str(), shard.ok() ? "it serves no slot" : shard.err.msg.c_str());
        return;
    }
    // Set only after a shard with a slot was found, so candidate() has a valid slot to search by.
    cluster_ = true;
    shard_ = std::move(shard.value);
    logf("source %s is a cluster %s serving slot %d; %zu other nodes known for a failover",
         printable(addr_).c_str(), shard_.selfIsMaster ? "master" : "replica", shard_.slot,
         shard_.others.size());
}

// A replica source is followed at its address: its master stays where it was. A master's
// shard goes wherever the cluster says its slots now live.
std::string SourceSession::candidate() {
    if (!cluster_ || !shard_.selfIsMaster) return addr_;
    // The present address is asked first; the other nodes, as learned at the start, can still
    // answer when it is down.
    std::vector<std::string> ask{addr_};
    ask.insert(ask.end(), shard_.others.begin(), shard_.others.end());
    RespConn::Options o{sourceAccess(opts_), 1000, 2};
    for (const auto& node : ask) {
        auto conn = RespConn::open(node, "source", o);
        if (!conn.ok()) continue;
        auto nodes = conn.value.call({"CLUSTER", "NODES"});
        if (!nodes.ok()) continue;
        // The node just asked is passed as the asked address, since an entry without a host takes
        // its host from there. The first node that names a healthy master decides.
        std::string master = masterOfShard(nodes.value.str, shard_.masterId, shard_.slot, node);
        if (!master.empty()) return master;
    }
    // Nobody named a master, perhaps because the failover is still going on. The old address is
    // tried, and the next attempt asks the cluster again.
    return addr_;
}

// Clears the time limit, the failure counts and the copy back-off together, so the next failed
// copy waits from one second again.
void SourceSession::recovered() {
    lostSince_.reset();
    failedCopies_ = 0;
    sourceCaused_ = 0;
    copyBackoff_ = Backoff(std::chrono::seconds(1), std::chrono::seconds(60));
}

// The source's own status is looked at first and wins over the kind of error. A link lost halfway
// through a snapshot, with no err status, gives an empty string: a new try may get past it.
std::string sourceCausedFailure(const Error& why, bool beforeSnapshot,
                                std::string_view infoPersistence) {
    if (infoField(infoPersistence, "rdb_last_bgsave_status") == "err")
        return "its snapshot child failed (INFO persistence: rdb_last_bgsave_status:err; the "
               "source's log says why)";
    if (why.kind == ErrorKind::Protocol) return "its snapshot cannot be read: " + why.msg;
    if (beforeSnapshot && why.connectionLost())
        return "it closed the link before sending the snapshot it had begun (its snapshot child "
               "most likely failed; the source's log says why)";
    return "";
}

void SourceSession::announce(const ReplicaLink& link, const ReplicaConfig& cfg,
                             const std::string& fullWhy) {
    const StreamStart& at = link.fullResync();
    if (link.continued()) {
        stats_.sourceFaults.continuations.fetch_add(1, std::memory_order_relaxed);
        // A continued link must have been asked for with cfg.resume, which is read here unchecked.
        // The id can change while the offset goes on, as when a promoted replica takes over the
        // stream.
        bool newId = at.replId != cfg.resume->replId;
        logf("source %s: continuing at offset %lld, replication id %s%s", printable(addr_).c_str(),
             static_cast<long long>(at.offset), printable(at.replId).c_str(),
             newId ? " (new)" : "");
        return;
    }
    stats_.sourceFaults.fullResyncs.fetch_add(1, std::memory_order_relaxed);
    // A resume point that still ended in a full copy was refused by the source, and that is the
    // reason logged; fullWhy serves when there was no point to resume from.
    std::string why =
        cfg.resume ? "cannot continue at offset " + std::to_string(cfg.resume->offset) : fullWhy;
    logf(
        "FULL RESYNC: source %s: %s: copying its whole snapshot again with REPLACE; keys deleted "
        "on the source meanwhile may remain on the target (quorel verify finds them)",
        printable(addr_).c_str(), why.c_str());
}

// The first call after a loss starts the clock, and later calls return the same moment. With a
// limit of 60 s, a second loss 40 s later without recovered() in between has 20 s left.
SourceSession::Clock::time_point SourceSession::deadline() {
    if (!lostSince_) lostSince_ = Clock::now();
    return *lostSince_ + std::chrono::milliseconds(opts_.retryForMs);
}

std::string SourceSession::persistenceInfo() {
    auto conn = RespConn::open(addr_, "source", {sourceAccess(opts_), 1000, 2});
    if (!conn.ok()) return "";
    auto info = conn.value.call({"INFO", "persistence"});
    return info.ok() ? info.value.str : "";
}

// An empty Error means the wait is over and another copy may be tried; a set one ends the copy.
Error SourceSession::fullCopyFailed(const Error& why, bool beforeSnapshot) {
    // Taken first, so that the time spent asking for the persistence state counts against the
    // limit.
    const auto until = deadline();
    stats_.sourceFaults.fullCopiesFailed.fetch_add(1, std::memory_order_relaxed);
    ++failedCopies_;
    std::string cause = sourceCausedFailure(why, beforeSnapshot, persistenceInfo());
    // Any failure not laid to the source breaks the row: caused, caused, cut link, caused counts
    // 1, 2, 0, 1 and does not reach the limit of three.
    sourceCaused_ = cause.empty() ? 0 : sourceCaused_ + 1;
    if (sourceCaused_ >= kSourceFailureTries) {
        return Error{
            "source " + printable(addr_) + " failed " + std::to_string(sourceCaused_) +
            " full copies in a row the same way, so it is not asked for another: " + cause};
    }
    // Cut to the time left: a back-off of 8 s with 3 s remaining sleeps 3 s. Zero or less means
    // the limit has already passed.
    auto wait = std::min<Clock::duration>(copyBackoff_.next(), until - Clock::now());
    if (wait <= Clock::duration::zero()) {
        return Error{"waited " + formatDuration(opts_.retryForMs) + " for a full copy from " +
                     printable(addr_) + ", in vain: " + std::to_string(failedCopies_) +
                     " failed; last: " + why.msg};
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
    std::string reason = cause.empty() ? why.msg : "source " + printable(addr_) + ": " + cause;
    logf("full copy %d failed: %s; the next in %s, within --retry-for %s", failedCopies_,
         reason.c_str(), formatDuration(ms).c_str(), formatDuration(opts_.retryForMs).c_str());
    std::this_thread::sleep_for(wait);
    // That line said why the link ended; the reconnect does not say it again.
    saidLoss_ = true;
    return {};
}

Result<std::unique_ptr<ReplicaLink>> SourceSession::reconnect(ReplicaConfig cfg,
                                                              const std::string& lostWhy,
                                                              const std::string& fullWhy) {
    if (!saidLoss_) {
        logf("%s; trying to get it back for up to %s", lostWhy.c_str(),
             formatDuration(opts_.retryForMs).c_str());
    }
    saidLoss_ = false;
    Backoff backoff(std::chrono::milliseconds(100), std::chrono::seconds(2));
    std::string last = lostWhy;
    for (int attempt = 1;; ++attempt) {
        // Checked before the first attempt too, so a limit used up by earlier losses allows no
        // further try.
        if (Clock::now() >= deadline()) {
            return {nullptr,
                    Error{"waited " + formatDuration(opts_.retryForMs) + " for the source " +
                          printable(addr_) + " to come back, in vain; last: " + last}};
        }
        // Worked out anew for each attempt, because a failover may complete between two of them.
        std::string to = candidate();
        auto link = ReplicaLink::open(to, opts_.fromTls);
        Error err = link.err;
        if (!err) err = link.value->handshake(cfg);
        if (!err) {
            stats_.sourceFaults.reconnects.fetch_add(1, std::memory_order_relaxed);
            if (to != addr_) {
                logf("source %s: its shard is now served by %s; following it",
                     printable(addr_).c_str(), printable(to).c_str());
            }
            // Adopted only after a successful handshake, so a failed candidate does not replace
            // the known address.
            addr_ = to;
            stats_.setSourceAddr(addr_);
            logf("source %s: reconnected after %d attempts", printable(addr_).c_str(), attempt);
            announce(*link.value, cfg, fullWhy);
            return {std::move(link.value), {}};
        }
        last = err.msg;
        // A snapshot begun and not sent cost the source a fork: the copies' own back-off.
        if (link.ok() && link.value->snapshotBegun() &&
            (err.connectionLost() || err.kind == ErrorKind::Protocol)) {
            // Read before the reset below destroys the link.
            const bool beforeSnapshot = link.value->snapshotPending();
            link.value.reset();  // closed before the source is asked why
            if (Error e = fullCopyFailed(err, beforeSnapshot)) return {nullptr, e};
            // fullCopyFailed() has already slept, so the short back-off is skipped.
            continue;
        }
        // With 300 ms left and a back-off of 2 s it sleeps 300 ms, and the check at the top of the
        // loop then gives up on time.
        auto wait = std::min<Clock::duration>(backoff.next(), deadline() - Clock::now());
        if (wait > Clock::duration::zero()) std::this_thread::sleep_for(wait);
    }
}
