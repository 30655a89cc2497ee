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
    std::string masterId;             // the node id of the shard's master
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
// The master of the shard whose master was masterId: that node while it is a healthy master
// (wherever its slots moved), else the master it now replicates, else the one serving slot.
std::string masterOfShard(std::string_view nodes, std::string_view masterId, int slot,
                          std::string_view askedAddr);

// Why a full copy that failed with why is the source's own doing, the same on every try: its
// snapshot child failed (infoPersistence, the source's INFO persistence, says so, or it closed
// the link before any snapshot came) or its snapshot cannot be read. Empty for anything a new
// try may get past, such as a cut link.
std::string sourceCausedFailure(const Error& why, bool beforeSnapshot,
                                std::string_view infoPersistence);

// Finds and reopens the source after its connection is lost: the same address, or, for a
// cluster node, the shard's master as the cluster now names it; tries again with back-off
// until --retry-for has passed.
class SourceSession {
    using Clock = std::chrono::steady_clock;

  public:
    SourceSession(const SyncOptions& opts, Stats& stats);

    // Asks the source, before the copy starts, whether it is a cluster node and which shard
    // it serves. A source that cannot say is followed at its address only.
    void learnCluster();
    const std::string& addr() const { return addr_; }
    // The hash slots the source's shard serves, as learnCluster() found them; empty for a source
    // outside a cluster, whose keys may lie in any slot.
    const std::vector<bool>& shardSlots() const { return shard_.slots; }
    // The node id of the shard's master; empty for a source outside a cluster.
    const std::string& shardId() const { return shard_.masterId; }
    // A new link to the source, its handshake done: continuing from resume when given, else
    // a full copy, for the reason fullWhy gives the log. lostWhy is the reason the last link
    // ended, for the log unless fullCopyFailed() said it. The error, past --retry-for, names
    // what was waited for and the last attempt's reason.
    Result<std::unique_ptr<ReplicaLink>> reconnect(ReplicaConfig cfg, const std::string& lostWhy,
                                                   const std::string& fullWhy);
    // A full copy that did not finish (beforeSnapshot: the source closed the link before any
    // snapshot came): counted and logged once, then a wait that doubles from a second up to a
    // minute, so that a failing source is not made to fork again and again. Ends the copy past
    // --retry-for, or once the source has failed kSourceFailureTries copies in a row in a way
    // of its own.
    [[nodiscard]] Error fullCopyFailed(const Error& why, bool beforeSnapshot);
    static constexpr int kSourceFailureTries = 3;
    // The copy makes progress again: the next loss gets a whole --retry-for of its own. Until
    // then, a source that keeps failing right after each reconnect uses up one bound.
    void recovered();

  private:
    // Where the next attempt goes.
    std::string candidate();
    // One line and a counter for how the new link goes on: continued or copied again.
    void announce(const ReplicaLink& link, const ReplicaConfig& cfg, const std::string& fullWhy);
    Clock::time_point deadline();
    // The source's INFO persistence, empty when it cannot be read.
    std::string persistenceInfo();

    const SyncOptions& opts_;
    Stats& stats_;
    std::string addr_;
    bool cluster_ = false;
    ClusterShard shard_;
    std::optional<Clock::time_point> lostSince_;
    // Full copies that failed since the last that finished, and how many of the last ones in a
    // row the source caused; the wait before the next.
    int failedCopies_ = 0;
    int sourceCaused_ = 0;
    bool saidLoss_ = false;
    Backoff copyBackoff_{std::chrono::seconds(1), std::chrono::seconds(60)};
};
