#pragma once

// A cluster target's checkpoints, one key per hash slot of the source shard: read from the
// masters that serve them, as a new run (or a run that lost a master) finds them.

#include <string>
#include <string_view>
#include <vector>

#include "cli/access.h"
#include "result.h"
#include "target/cluster/cluster_resume.h"
#include "wire/slot_map.h"

// Reads source's checkpoint key of every slot of the shard (every slot where shardSlots is
// empty) from the master map names for it, pipelined, no wait longer than timeoutSec.
Result<ClusterFind> readSlotRecords(const SlotMap& map, const std::vector<bool>& shardSlots,
                                    const PeerAccess& auth, std::string_view source,
                                    int timeoutSec = 10);

// The slot a master's floor and the shard's own marks live in: the lowest of the master's slots
// that the shard serves; -1 when it serves none there.
int anchorSlot(const SlotMap& map, size_t master, const std::vector<bool>& shardSlots);
// The lowest slot the shard serves: its key holds which run writes and whether a copy is
// under way.
int homeSlot(const std::vector<bool>& shardSlots);
// The shard's slots that a master serves.
std::vector<bool> coverOf(const SlotMap& map, size_t master, const std::vector<bool>& shardSlots);
