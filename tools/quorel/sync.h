#pragma once

#include "options.h"
#include "result.h"
#include "stats.h"

// Copies one source shard into the target: the snapshot first, then the command stream,
// for as long as the source keeps the connection. Returns only with the reason it stopped.
[[nodiscard]] Error runSync(const SyncOptions& opts, Stats& stats);
