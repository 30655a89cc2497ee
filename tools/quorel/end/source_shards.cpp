/*
 * Finds the source masters behind the options and ties each to the copy that feeds the target.
 * findSourceShards fills in the master, names, slots and connection of each shard. findLiveCopy
 * then picks the name whose checkpoints count, and appliedPosition needs that copyName to read
 * them. readSourceOffset records the master's own history and offset, the values an applied
 * position can be held against.
 */
#include "end/source_shards.h"

#include <algorithm>

#include "escape.h"
#include "keys/own_keys.h"
#include "numbers.h"
#include "source/source_session.h"
#include "target/cluster/cluster_checkpoint.h"
#include "target/standalone_target.h"
#include "wire/slot_map.h"

namespace {

RespConn::Options sourceOptions(const SyncOptions& o) {
    return {sourceAccess(o), 5000, 30};
}

// One master that cannot be reached fails the whole search, so a caller never gets a list with a
// shard silently left out.
Result<std::vector<SourceShard>> clusterShards(const SyncOptions& o, RespConn& seed) {
    auto text = seed.call({"CLUSTER", "NODES"});
    if (!text.ok()) return {{}, text.err};
    auto masters = parseClusterMasters(text.value.str, o.from);
    if (!masters.ok()) return {{}, masters.err.within(seed.name())};
    std::vector<SourceShard> shards;
    for (ClusterMaster& m : masters.value) {
        SourceShard s;
        s.master = m.addr;
        // The master's address goes first: findLiveCopy tries the names in this order, and its
        // error for a shard without a copy quotes the first.
        s.names.push_back(m.addr);
        // The seed may have been given by another name than the cluster's own.
        if (m.myself && o.from != m.addr) s.names.push_back(o.from);
        s.names.insert(s.names.end(), m.replicas.begin(), m.replicas.end());
        s.slots = std::move(m.slots);
        auto c = RespConn::open(s.master, "source", sourceOptions(o));
        if (!c.ok()) return {{}, c.err};
        s.conn = std::move(c.value);
        shards.push_back(std::move(s));
    }
    if (shards.empty()) return {{}, Error{seed.name() + ": the cluster has no master with slots"}};
    return {std::move(shards), {}};
}

// One node: a replica's writes come from its master, which is the one paused.
Result<std::vector<SourceShard>> nodeShard(const SyncOptions& o, RespConn& seed, bool inCluster) {
    SourceShard s;
    s.master = o.from;
    // The name stays o.from even when its master is the one paused below, so checkpoints are
    // looked up under the address given.
    s.names = {o.from};
    // Outside a cluster the slots stay empty, which stands for all of them.
    if (inCluster) {
        auto text = seed.call({"CLUSTER", "NODES"});
        if (!text.ok()) return {{}, text.err};
        auto shard = parseClusterShard(text.value.str, o.from);
        if (!shard.ok()) return {{}, shard.err.within(seed.name())};
        s.slots = std::move(shard.value.slots);
    }
    auto info = seed.call({"INFO", "replication"});
    if (!info.ok()) return {{}, info.err};
    if (infoField(info.value.str, "role") == "slave") {
        s.master = std::string(infoField(info.value.str, "master_host")) + ":" +
                   std::string(infoField(info.value.str, "master_port"));
        auto c = RespConn::open(s.master, "source", sourceOptions(o));
        if (!c.ok()) return {{}, c.err};
        s.conn = std::move(c.value);
    } else {
        // This takes the caller's connection, so seed must not be used after the call.
        s.conn = std::move(seed);
    }
    std::vector<SourceShard> one;
    one.push_back(std::move(s));
    return {std::move(one), {}};
}

// The run the target's checkpoints of name belong to; empty when none is written yet.
Result<std::string> ownerOf(TargetNodes& target, const std::string& name,
                            const std::vector<bool>& slots) {
    // On a cluster target checkpoints are kept per slot, so one slot, chosen by homeSlot from the
    // shard's slots, answers for the shard. connFor then picks the connection by the key itself.
    const std::string key =
        target.cluster() ? slotCheckpointKey(name, homeSlot(slots)) : checkpointKey(name);
    auto r = target.connFor(key).call({"HGET", key, kOwnerField});
    if (!r.ok()) return {{}, r.err};
    // A missing key or field is answered with nil, not a bulk string, and so becomes the empty
    // owner.
    return {r.value.type == Reply::Type::Bulk ? r.value.str : std::string(), {}};
}

}  // namespace

Result<std::vector<SourceShard>> findSourceShards(const SyncOptions& o) {
    auto seed = RespConn::open(o.from, "source", sourceOptions(o));
    if (!seed.ok()) return {{}, seed.err};
    auto cluster = isClusterNode(seed.value);
    if (!cluster.ok()) return {{}, cluster.err};
    // Without --cluster a cluster node is still accepted: nodeShard then reads the slots of that
    // one shard.
    if (!o.cluster) return nodeShard(o, seed.value, cluster.value);
    if (!cluster.value)
        return {{}, Error{"source " + printable(o.from) + " is not in cluster mode (--cluster)"}};
    return clusterShards(o, seed.value);
}

// A name with no connection is passed over without asking the target. If the master's name has
// none, but the replica's has one of run A and the checkpoints' owner is A, copyName becomes the
// replica's name.
Error findLiveCopy(SourceShard& s, TargetNodes& target, const std::vector<CopyOnTarget>& copies) {
    std::string otherRun;
    for (const std::string& name : s.names) {
        std::vector<const CopyOnTarget*> mine;
        for (const CopyOnTarget& c : copies)
            if (copiesFrom(c.client, name)) mine.push_back(&c);
        if (mine.empty()) continue;
        auto owner = ownerOf(target, name, s.slots);
        if (!owner.ok()) return owner.err;
        for (const CopyOnTarget* c : mine) {
            // With no owner written yet there is nothing to contradict the connection, so its name
            // alone is enough.
            if (owner.value.empty() || c->client.runId == owner.value) {
                s.copyName = name;
                return {};
            }
        }
        // Kept rather than returned, as a later name may still match. If several names fail this
        // way, the last one is reported.
        otherRun = "its copying connection (run " + printable(mine.front()->client.runId) +
                   ") is not of the run that holds the target's checkpoints (run " +
                   printable(owner.value) + ")";
    }
    // A copy of the wrong run says more than no copy at all, so it is reported first.
    if (!otherRun.empty()) return Error{otherRun};
    return Error{"no copy of it is connected to the target (no connection named quorel-copy-" +
                 printable(s.names.front()) + "-<run>)"};
}

// Call it after findLiveCopy has set copyName. An empty optional without an error means there is
// no position yet, so the caller can ask again.
Result<std::optional<Checkpoint>> appliedPosition(const SourceShard& s, TargetNodes& target) {
    if (!target.cluster()) {
        auto c = readCheckpoint(callOn(target.conn(0)), checkpointKey(s.copyName));
        if (!c.ok()) return {std::nullopt, c.err};
        if (!c.value || c.value->snapshot) return {std::nullopt, {}};
        return {c.value, {}};
    }
    auto found = readSlotRecords(target.map(), s.slots, target.access(), s.copyName);
    if (!found.ok()) return {std::nullopt, found.err};
    // The slots' records are weighed together, and only a plan to continue yields a position.
    ClusterResume plan = planClusterResume(found.value, s.slots);
    if (plan.kind != ClusterResume::Kind::Continue) return {std::nullopt, {}};
    return {plan.at, {}};
}

// Asks the master even when o.from is a replica. The offset is a fixed goal only if writes are
// already paused; before that it can grow after being read. On a bad answer replId may already be
// overwritten while offset keeps its old value.
Error readSourceOffset(SourceShard& s) {
    auto info = s.conn.call({"INFO", "replication"});
    if (!info.ok()) return info.err;
    s.replId = std::string(infoField(info.value.str, "master_replid"));
    auto offset = parseInt(infoField(info.value.str, "master_repl_offset"), 0, INT64_MAX);
    if (s.replId.empty() || !offset.ok())
        return Error{s.conn.name() + ": INFO replication names no master_replid and offset"};
    s.offset = offset.value;
    return {};
}
