#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/options.h"
#include "copy/key_copy.h"
#include "result.h"
#include "status/stats.h"
#include "target/target_writer.h"

// The target a copy writes into, with what it takes.
struct OpenedTarget {
    std::unique_ptr<TargetWriter> writer;
    TargetTerms terms;
};

// Opens --target as a cluster or a standalone server, reading its release and limits on a
// connection of their own and what an earlier run of the same source left there; says in one
// line each what it could not tell.
// The target is claimed for runId; shardSlots are the hash slots the source serves (empty:
// any).
[[nodiscard]] Result<OpenedTarget> openTarget(const SyncOptions& o, Stats& stats,
                                              const std::string& runId,
                                              const std::vector<bool>& shardSlots);
