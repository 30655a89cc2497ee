#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/options.h"
#include "result.h"
#include "source/replica.h"
#include "status/stats.h"
#include "wire/backoff.h"

// The source's place in its cluster, as its CLUSTER NODES answer says at start: enough to
// find the shard again after a failover.
struct ClusterShard {
    bool selfIsMaster = true;
    int slot = -1;                    // the lowest slot the shard serves; -1 when it serves none
    std::vector<bool> slots;          // every slot it serves (one flag per hash slot)
    std::vector<std::string> others;  // every other node's address
};

// Reads a CLUSTER NODES text as the node at askedAddr answered it; a node listed without a host
// has askedAddr's host.
Result<ClusterShard> parseClusterShard(std::string_view nodes, std::string_view askedAddr);
// A master that serves slots, as a CLUSTER NODES text lists it (its address as the manager
// names a shard after it), with its replicas' addresses.
struct ClusterMaster {
    std::string addr;
    std::vector<bool> slots;  // one flag per hash slot
    std::vector<std::string> replicas;
    bool myself = false;  // the node that answered
};
// Every master of a CLUSTER NODES text that serves a slot, in the text's order.
Result<std::vector<ClusterMaster>> parseClusterMasters(std::string_view nodes,
                                                       std::string_view askedAddr);
// The address of the master that serves slot by a CLUSTER NODES text, empty when no healthy
// master does.
std::string masterServing(std::string_view nodes, int slot, std::string_view askedAddr);

// Finds and reopens the source after its connection is lost: the same address, or, for a
// cluster node, whichever master now serves the shard's slots; tries again with back-off
// until --retry-for has passed.
class SourceSession {
  public:
    SourceSession(const SyncOptions& opts, Stats& stats);

    // Asks the source, before the copy starts, whether it is a cluster node and which shard
    // it serves. A source that cannot say is followed at its address only.
    void learnCluster();
    const std::string& addr() const { return addr_; }
    // The hash slots the source's shard serves, as learnCluster() found them; empty for a source
    // outside a cluster, whose keys may lie in any slot.
    const std::vector<bool>& shardSlots() const { return shard_.slots; }
    // A new link to the source, its handshake done: continuing from resume when given, else
    // a full copy. lostWhy is the reason the last link ended, for the log. The error, past
    // --retry-for, names what was waited for and the last attempt's reason.
    Result<std::unique_ptr<ReplicaLink>> reconnect(ReplicaConfig cfg, const std::string& lostWhy);
    // The copy makes progress again: the next loss gets a whole --retry-for of its own. Until
    // then, a source that keeps failing right after each reconnect uses up one bound.
    void recovered();

  private:
    // Where the next attempt goes.
    std::string candidate();
    // One line and a counter for how the new link goes on: continued or copied again.
    void announce(const ReplicaLink& link, const ReplicaConfig& cfg);

    const SyncOptions& opts_;
    Stats& stats_;
    std::string addr_;
    bool cluster_ = false;
    ClusterShard shard_;
    std::optional<std::chrono::steady_clock::time_point> lostSince_;
};
