#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "snapshot/snapshot_reader.h"
#include "snapshot/value_sink.h"

// Decodes one value of the given type (its type byte already read) from r into sink,
// streaming: begin, the elements, end. Every count and length is checked against the bytes
// before it is used; integers become canonical decimal text; a NaN score, a hash field expiry
// past 2^48 - 1 and every structural inconsistency are errors. Memory is bounded by one
// piece or one container blob (a listpack, ziplist, intset, zipmap or stream node), never by
// the value. Duplicate members are not detected: that would take the whole value in memory.
// Empty collections are delivered as such (begin, end), except where the format makes them
// corrupt (an empty intset, zipmap, stream node or list node).
[[nodiscard]] Error decodeValue(SnapshotReader& r, uint8_t type, ValueSink& sink);
// The same, with a check of what follows the value (a DUMP payload must end there) that
// must pass before the sink hears end().
[[nodiscard]] Error decodeValue(SnapshotReader& r, uint8_t type, ValueSink& sink,
                                const std::function<Error()>& beforeEnd);

// The nine-character module type name encoded in a module type ID's upper 54 bits.
std::string moduleTypeName(uint64_t typeId);
