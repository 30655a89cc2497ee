#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/options.h"
#include "end/target_nodes.h"
#include "result.h"
#include "target/checkpoint.h"
#include "wire/resp_conn.h"

// One source shard at the cut-over: the master whose writes are paused, the names a copy of it
// may carry (the manager names a shard's tool after its master, or its replica with
// --sync-role=slave, as CLUSTER NODES lists them), and what was found of its copy.
struct SourceShard {
    std::string master;
    std::vector<std::string> names;
    std::vector<bool> slots;  // the shard's hash slots; empty: all (a node outside a cluster)
    RespConn conn;            // to the master
    std::string copyName;     // the name its live copy carries
    // The master's replication history and offset once its writes are paused.
    std::string replId;
    int64_t offset = -1;
};

// The shards of o.from: with --cluster every master of its cluster, else the one node (whose
// master is paused when it is a replica).
[[nodiscard]] Result<std::vector<SourceShard>> findSourceShards(const SyncOptions& o);

// Which of the shard's names has a live copy into the target: a copying connection of the run
// the target's checkpoints name as their owner. The error says what is missing.
[[nodiscard]] Error findLiveCopy(SourceShard& s, TargetNodes& target,
                                 const std::vector<CopyOnTarget>& copies);

// Where the target stands in the shard's stream by the checkpoints of its live copy: a
// standalone target's position, the lowest slot's of a cluster (each slot's own or the floors
// that name it). None while a full copy runs or a slot has no checkpoint yet.
[[nodiscard]] Result<std::optional<Checkpoint>> appliedPosition(const SourceShard& s,
                                                                TargetNodes& target);

// The master's master_replid and master_repl_offset (INFO replication) into s.
[[nodiscard]] Error readSourceOffset(SourceShard& s);
