#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The sync tool's own keys on a target: checkpoints and temporary keys. Each is known by its
// exact name, never by a prefix alone: a user's key of any other name is copied, filtered and
// verified like every other, whatever its bytes.
inline constexpr std::string_view kOwnKeyPrefix{"\0quorel:", 8};
inline constexpr std::string_view kCheckpointPrefix{"\0quorel:ckpt:", 13};
inline constexpr std::string_view kTemporaryPrefix{"\0quorel:tmp:", 12};

// A list on the target, in database 0, of what copies into it could not express (a source's
// SWAPDB with one side outside the databases copied), "<source> <what>", the newest last;
// quorel verify reports it.
inline const std::string kDivergencesKey = std::string(kOwnKeyPrefix) + "divergences";
// How many entries it keeps.
inline constexpr int kDivergencesKept = 100;
// The hash every copy of a cluster's shards keeps its record in, one field per shard, so that
// the copies of two shards a slot moves between can wait for each other.
inline const std::string kMovesKey = std::string(kOwnKeyPrefix) + "moves";

// The key of the checkpoint for one source: "\0quorel:ckpt:<source>".
std::string checkpointKey(std::string_view source);

// For a hash slot, a short number whose text, as a hash tag, lands in that slot: the smallest.
uint32_t tagOfSlot(int slot);
// The key of source's checkpoint for one hash slot of a cluster target,
// "\0quorel:ckpt:{<tagOfSlot(slot)>}:<source>": it lives in that slot, so it can share a
// transaction with the slot's commands.
std::string slotCheckpointKey(std::string_view source, int slot);
// The name a value is built under before it is renamed into place as key,
// "\0quorel:tmp:{<tagOfSlot(slot of key)>}:<key>": in key's hash slot.
std::string temporaryKey(std::string_view key);

// What a key's name says about it: one of the tool's own shapes exactly, or a user's key.
struct OwnKeyName {
    // Shared: a key every copy into the target writes (kDivergencesKey, kMovesKey).
    enum class Kind { User, Checkpoint, SlotCheckpoint, Temporary, Shared };
    Kind kind = Kind::User;
    std::string_view source;  // a checkpoint's: the source address it is named after
    int slot = -1;            // a slot checkpoint's slot, or the slot a temporary key lies in
    std::string_view key;     // a temporary key's: the key it is built for
};

// The shapes are exact: the source a printable address ("host:port", "[v6]:port") that does
// not begin with "{", the tag the one tagOfSlot gives for the slot the rest of the name lies in.
// A name that is not one of them is a user's key.
OwnKeyName parseOwnKeyName(std::string_view name);

// A checkpoint (either form) named after source, or a temporary key: what a copy from source,
// and a verification of it, pass over. Whether it is the tool's at all may need its value too,
// for a checkpoint of a source not known (target/checkpoint.h, isCheckpointHash).
bool isOwnKeyOf(const OwnKeyName& n, std::string_view source);
