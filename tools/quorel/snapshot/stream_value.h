#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "snapshot/snapshot_reader.h"
#include "snapshot/value_sink.h"

using StreamEntryFn = std::function<Error(StreamId, std::span<const StreamField>)>;

// The live entries of one stream node, in stored order, from its 16-byte key (the big-endian
// master ID) and its listpack: the master entry's count, deleted count and fields, then per
// record its flags, ID deltas from the master ID (wrapping), either its field count and
// field/value pairs or, when it has the master's fields, just the values in their order, and
// the record's item count. Deleted records are checked and skipped. live receives the number of
// live entries, which must match the master entry's count, as the deleted ones must match
// its deleted count.
[[nodiscard]] Error decodeStreamNode(std::string_view key, std::string_view listpack,
                                     const StreamEntryFn& fn, uint64_t& live);

// A stream value of type 15, 19 or 21: its entries (IDs strictly ascending, their number the
// stream's length), its counters, then its consumer groups with their pending entries and
// consumers.
[[nodiscard]] Error decodeStreamValue(SnapshotReader& r, uint8_t type, ValueSink& sink);
