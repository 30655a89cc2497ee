#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The sync tool's own keys (checkpoints, temporary keys) start with a NUL byte, which no
// ordinary key name does; copies and verification both pass over them.
inline constexpr std::string_view kInternalKeyPrefix{"\0quorel:", 8};

inline bool isInternalKey(std::string_view key) {
    return key.substr(0, kInternalKeyPrefix.size()) == kInternalKeyPrefix;
}

// A list on the target, in database 0, of what copies into it could not express (a source's
// SWAPDB with one side outside the databases copied), "<source> <what>", the newest last;
// quorel verify reports it.
inline const std::string kDivergencesKey = std::string(kInternalKeyPrefix) + "divergences";
// How many entries it keeps.
inline constexpr int kDivergencesKept = 100;

// The key of the checkpoint for one source.
std::string checkpointKey(std::string_view source);

// For a hash slot, a short number whose text, as a hash tag, lands in that slot.
uint32_t tagOfSlot(int slot);
// The key of source's checkpoint for one hash slot of a cluster target: it lives in that slot,
// so it can share a transaction with the slot's commands.
std::string slotCheckpointKey(std::string_view source, int slot);
// The key every copy of a cluster's shards keeps its record in, one field per shard, so that
// the copies of two shards a slot moves between can wait for each other.
std::string movesKey();
// The name a value is built under before it is renamed into place as key: in key's hash slot.
std::string temporaryKey(std::string_view key);
