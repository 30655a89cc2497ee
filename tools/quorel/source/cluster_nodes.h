#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.h"

// One line of a CLUSTER NODES answer.
struct ClusterNode {
    std::string id;
    std::string addr;
    std::vector<std::string> flags;
    std::string masterId;  // "-" for a master
    std::vector<std::pair<int, int>> slots;
    // Slots on the move, as only the node itself lists them: to or from the node named.
    std::vector<std::pair<int, std::string>> migrating;
    std::vector<std::pair<int, std::string>> importing;

    bool hasFlag(std::string_view f) const;
};

// A node listed without a host has askedAddr's host. A slot on the move belongs to its old
// owner until the move ends.
Result<std::vector<ClusterNode>> parseClusterNodes(std::string_view text,
                                                   std::string_view askedAddr);

// What the node asked says of its shard's slots and of those on the move.
struct ShardMoves {
    bool selfIsMaster = true;  // a replica does not list its master's slots on the move
    std::string masterId;      // the shard's master: the node itself or the one it replicates
    std::vector<bool> slots;   // one flag per hash slot the master serves
    std::map<int, std::string> migrating;       // slot to the id of the node it goes to
    std::map<int, std::string> importing;       // slot to the id of the node it comes from
    std::map<std::string, std::string> addrOf;  // every node's id to its address
};
Result<ShardMoves> shardMoves(std::string_view text, std::string_view askedAddr);
