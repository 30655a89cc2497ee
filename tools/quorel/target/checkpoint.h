#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keys/own_keys.h"
#include "result.h"

// Where the target stands in the source's stream, as the tool records it on the target in
// the same transaction as the commands it applies: after a restart of either, the source is
// asked to continue right there, so nothing is applied twice and nothing is lost.
struct Checkpoint {
    // A full copy was begun and not finished: the target holds an unknown part of a snapshot.
    bool snapshot = false;
    std::string replId;  // 40 hex digits
    int64_t offset = 0;  // the stream's offset of the last byte the target holds
    int64_t db = 0;      // the source database the stream had selected there
};

// "<replid> <offset> <db>" or "snapshot".
std::string formatCheckpoint(const Checkpoint& c);
// The strict reverse of formatCheckpoint; anything else is an error naming what is wrong.
Result<Checkpoint> parseCheckpoint(std::string_view value);

// The fields of a checkpoint key, a hash: where the stream stands for what it covers (a
// standalone target's whole copy, or one hash slot of a cluster target), the floor a cluster
// master's commands have reached, the run that writes them, and a full copy under way.
inline constexpr std::string_view kPosField = "pos";
inline constexpr std::string_view kFloorField = "floor";
inline constexpr std::string_view kOwnerField = "owner";
inline constexpr std::string_view kStateField = "state";
inline constexpr std::string_view kCopyingState = "snapshot";

// Whether a hash (HGETALL's answer: field, value, field, value...) holds what the tool writes
// into a checkpoint key and nothing else: pos, floor, owner (a run id), state, each in the form
// the tool writes it. Told apart so, a checkpoint of a source not known is still the tool's.
bool isCheckpointHash(const std::vector<std::string_view>& fieldsAndValues);

// Slot ranges as "0-5460,5462": the slots whose flag is set in slots (one per hash slot).
std::string formatSlotRanges(const std::vector<bool>& slots);
// The strict reverse: ranges in ascending order, each within 0-16383; an empty text is none.
Result<std::vector<bool>> parseSlotRanges(std::string_view text);

// A cluster master's floor: every command of the stream up to at.offset that went to that
// master for the slots listed is applied there.
struct Floor {
    Checkpoint at;
    std::vector<bool> slots;  // one per hash slot
};
// "<replid> <offset> <db> <ranges>".
std::string formatFloor(const Floor& f);
Result<Floor> parseFloor(std::string_view value);
