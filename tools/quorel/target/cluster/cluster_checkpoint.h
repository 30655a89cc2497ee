#pragma once

// A cluster target's checkpoints, one per hash slot, as a new run reads them; the members of
// ClusterTarget that write them and pass over what they show are defined beside it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"
#include "target/checkpoint.h"
#include "wire/slot_map.h"

// Every hash slot's checkpoint of source on a cluster target, read from the masters map names
// (nullopt where a slot has none). Each master's copying connections of an earlier run are
// ended first.
Result<std::vector<std::optional<Checkpoint>>> readSlotCheckpoints(const SlotMap& map,
                                                                   const std::string& auth,
                                                                   std::string_view source);
