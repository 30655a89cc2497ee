#pragma once

#include "cli/options.h"
#include "result.h"
#include "status/stats.h"

// Why a copy stopped.
struct SyncEnd {
    Error err;
    bool targetLost = false;  // the target's connection failed; err is its reason
};

// Copies one source shard into the target: the snapshot first, then the command stream,
// for as long as the source and the target keep their connections. Returns only with the
// reason it stopped.
[[nodiscard]] SyncEnd runSync(const SyncOptions& opts, Stats& stats);
