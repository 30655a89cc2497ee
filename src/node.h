#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

// One cluster node as read from its CLUSTER NODES line.
struct Node {
    std::string Id;
    std::string Addr;
    std::string Flags;
    std::string MasterId;
    std::string PingSent;
    std::string PongRecv;
    std::string ConfigEpoch;
    std::string State;
    std::string SlotRange;
    std::vector<std::shared_ptr<Node>> Children;

    // Slot numbers named by SlotRange, in entry order; bad entries are logged and skipped.
    std::vector<int64_t> getSlotRangeArr() const;
};

// Ordered references to shard nodes, in launch order.
using ShardList = std::vector<std::shared_ptr<Node>>;

struct RootNode {
    std::vector<std::shared_ptr<Node>> Children;  // the masters, in line order

    // True when masters serve every slot 0..16383; logs the lowest uncovered slot otherwise.
    bool CheckSlotRange() const;
    // "master" or "slave"; any other role is an error that ends the run.
    Result<ShardList> ListAddrByOption(const std::string& syncRole) const;
    ShardList listMasterAddr() const;
    // Each master's first slave; a master without one is an error that ends the run.
    Result<ShardList> listSlaveAddr() const;
};

// Absent (nullptr) when the line has fewer than 8 fields.
std::shared_ptr<Node> NewNodeByLine(std::string_view line);
std::shared_ptr<RootNode> BuildNodeTreeByLines(std::string_view clusterNodesInfo);
