#pragma once

// A cluster target's checkpoints, one per hash slot, as a new run reads them; the members of
// ClusterTarget that write them and pass over what they show are defined beside it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/access.h"
#include "result.h"
#include "target/checkpoint.h"
#include "wire/slot_map.h"

// Every hash slot's checkpoint of source on a cluster target, read from the masters map names
// (nullopt where a slot has none). Each master's copying connections of an earlier run are
// ended first.
Result<std::vector<std::optional<Checkpoint>>> readSlotCheckpoints(const SlotMap& map,
                                                                   const PeerAccess& auth,
                                                                   std::string_view source);

// What the slot checkpoints an earlier run left on a cluster target (one per slot, nullopt
// where a slot has none) tell a new run to do.
struct ClusterResume {
    enum class Kind {
        Fresh,      // no slot has one: an ordinary full copy
        CopyAgain,  // the target holds an unknown part of a copy: a full copy with REPLACE
        Continue,   // the source is asked to go on from the lowest slot's position
    };
    Kind kind = Kind::Fresh;
    Checkpoint at;                 // Continue: the lowest position, with the database there
    std::vector<int64_t> applied;  // Continue: per slot, the offset the slot holds
    std::string why;               // CopyAgain: the reason, for the log
};
ClusterResume planClusterResume(const std::vector<std::optional<Checkpoint>>& slots);
