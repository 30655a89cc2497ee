#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/access.h"
#include "result.h"
#include "source/cluster_nodes.h"
#include "wire/resp_conn.h"

// Where a source node's replication stands, as INFO replication says: its history and offset,
// and the history before its last promotion, which the offsets continue.
struct NodeOffset {
    std::string replId;
    int64_t offset = -1;
    std::string replId2;   // empty: none
    int64_t offset2 = -1;  // the last offset of replId2's history
    // Whether a copy that stands at offset of history id has passed this node's offset.
    bool passedBy(std::string_view id, int64_t at) const;
};
Result<NodeOffset> parseNodeOffset(std::string_view info);

// What a source node holds of some keys of one hash slot, asked in one round: whether any of
// them is still there (a move has not deleted it yet), how many keys of the slot it holds, and
// its offset after both answers.
struct KeysOnNode {
    bool anyPresent = false;
    int64_t slotKeys = -1;  // -1: the node could not say
    NodeOffset offset;
};

// Questions to one node of the source cluster, on a connection of its own that reads from a
// replica too (READONLY). An answer that redirects (MOVED, ASK) means the node lacks the key.
class NodeProbe {
  public:
    NodeProbe(std::string addr, PeerAccess access)
        : addr_(std::move(addr)), access_(std::move(access)) {}
    const std::string& addr() const { return addr_; }
    Result<KeysOnNode> keys(int slot, const std::vector<std::string>& keys);
    // Its CLUSTER NODES, then its offset.
    Result<std::pair<ShardMoves, NodeOffset>> shard();

  private:
    [[nodiscard]] Error ensureOpen();
    Result<std::vector<Reply>> round(const std::vector<std::vector<std::string_view>>& cmds);

    std::string addr_;
    PeerAccess access_;
    std::optional<RespConn> conn_;
};
