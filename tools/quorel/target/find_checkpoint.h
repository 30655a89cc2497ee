#pragma once

// A checkpoint found by the source it belongs to: a run whose --from is spelled another way
// (a host name for an address, a replica of the same master) finds it by the replication ids
// it holds, and keeps its name for every key and connection of the copy.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/access.h"

// One source's checkpoint as the target holds it: the --from it was written under and where
// its stream stood (no id when it holds none, as while a full copy is under way).
struct FoundCheckpoint {
    std::string source;
    std::string replId;
    int64_t offset = -1;
};

// The source name in a checkpoint key: "\0quorel:ckpt:<source>" (a standalone target's) or
// "\0quorel:ckpt:{<tag>}:<source>" (a cluster target's); nothing for any other key.
std::optional<std::string> checkpointSourceOf(std::string_view key);
// The replication id and offset a checkpoint's pos or a floor begins with; nothing for
// "snapshot" or a value that is neither.
std::optional<FoundCheckpoint> streamPlaceOf(std::string_view value);

// What the target's checkpoints mean for a copy from a source whose replication ids are ids:
// the name to keep its checkpoint under (the given --from unless another one's id is the
// source's), and the checkpoints of other sources, an earlier copy's, that the copy goes over.
struct CheckpointChoice {
    std::string source;
    bool adopted = false;
    std::vector<FoundCheckpoint> others;
};
CheckpointChoice chooseCheckpoint(const std::string& given,
                                  const std::vector<FoundCheckpoint>& found,
                                  const std::vector<std::string>& ids);

struct FindCheckpointOptions {
    std::string source;  // --from as given
    PeerAccess sourceAccess;
    std::string target;
    PeerAccess targetAccess;
    int timeoutSec = 60;           // --target-timeout
    std::vector<bool> shardSlots;  // the source shard's slots, empty for every slot
};

// The name this copy's checkpoint is kept under, decided before the target is opened: the
// given --from when the target holds a checkpoint under it or none at all, else the name of
// the one whose replication id is the source's. One line says a name adopted, one the
// checkpoints of an earlier copy from another source; what cannot be read leaves the given name.
std::string checkpointSourceName(const FindCheckpointOptions& o);
