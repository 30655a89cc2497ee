#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

// What the copy of one source shard tells the copies of the other shards, on the target: how
// far it has written its stream there for good (a restart does not send any of it again) and
// which hash slots it may still write. A copy that receives keys moved from another shard
// waits until that shard's copy has passed the move, so the two never write a key out of the
// source's order.
struct MoveRecord {
    enum class State {
        Starting,  // its snapshot is not asked for yet: where it begins is not known
        Copying,   // copying the snapshot taken at offset
        Stream,    // applied everything up to offset for good
    };
    State state = State::Starting;
    std::string replId;       // the source's history; empty while unknown
    int64_t offset = -1;      // by state; -1 while unknown
    uint64_t beat = 0;        // changes as the copy makes progress, so a stalled one shows
    bool waiting = false;     // it waits for another shard's copy: that one should hurry
    std::string addr;         // where it reads its source, for the others to ask
    std::vector<bool> slots;  // one per hash slot it may still write
};

// "<state> <replid|-> <offset> <beat> <waiting> <addr> <slot ranges>".
std::string formatMoveRecord(const MoveRecord& r);
// The strict reverse; an error names what is wrong.
Result<MoveRecord> parseMoveRecord(std::string_view text);
