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
