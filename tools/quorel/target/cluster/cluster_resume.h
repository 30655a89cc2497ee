#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "target/checkpoint.h"
#include "wire/hash_slot.h"

// What one hash slot's checkpoint key held: the slot's own position, written with the commands
// that would harm if sent again, and, in the key a master's floor lives in, that floor.
struct SlotRecord {
    std::optional<Checkpoint> pos;
    std::optional<Floor> floor;
};

// Everything a cluster target holds of a source's earlier run.
struct ClusterFind {
    std::vector<SlotRecord> slots = std::vector<SlotRecord>(kClusterSlots);
    bool copying = false;      // a full copy was begun and not finished
    bool earlierForm = false;  // keys an earlier release wrote, in a form no longer read
    bool any = false;          // any key of that run at all
};

// How a new run (or a run that lost a master) goes on from what the target holds: from the
// lowest slot's position, passing over in each slot what it holds already.
struct ClusterResume {
    enum class Kind {
        Fresh,      // nothing of an earlier run: an ordinary full copy
        CopyAgain,  // the target holds an unknown part of a copy: a full copy with REPLACE
        Continue,   // the source is asked to go on from `at`
    };
    Kind kind = Kind::Fresh;
    Checkpoint at;                 // Continue: the lowest position, with the database there
    std::vector<int64_t> applied;  // Continue: per slot, the offset the slot holds (-1 none)
    std::string why;               // CopyAgain: the reason, for the log
};

// A slot's position is the higher of its own and of every floor that names it; each of the
// shard's slots (every slot where shardSlots is empty) needs one, else the copy starts again.
ClusterResume planClusterResume(const ClusterFind& found, const std::vector<bool>& shardSlots);
