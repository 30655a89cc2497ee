#pragma once

#include "cli/options.h"
#include "result.h"
#include "status/stats.h"

// Copies one source shard into the target: the snapshot first, then the command stream, for
// as long as the source and the target can be kept or got back. Returns only with the line the
// tool ends with, which says why it stopped.
[[nodiscard]] Error runSync(const SyncOptions& opts, Stats& stats);
