#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/options.h"
#include "result.h"

// What a clean-up removed from the target.
struct CleanupResult {
    uint64_t checkpoints = 0;    // checkpoint keys, either form
    uint64_t temporary = 0;      // values left half built
    uint64_t shared = 0;         // the moves records and the divergences list
    uint64_t keptOddValues = 0;  // of a checkpoint's name but holding something else: kept
    bool temporaryKept = false;  // --from while other sources' copies run: theirs may be building
    std::vector<std::string> sources;  // whose checkpoints went, as their names hold them
};

// Removes the tool's own keys from every master of the target: every source's checkpoints
// (those of o.from alone when given) and, unless a copy of another source is connected, the
// temporary keys and the keys every copy shares. Found with SCAN by their prefix, each taken only
// when its name has the exact shape of the tool's (and a checkpoint's value is what the tool writes
// there). Refuses, and removes nothing, while a copy of those sources is still connected to the
// target.
[[nodiscard]] Result<CleanupResult> runCleanup(const SyncOptions& o);

// `quorel cleanup` with the words after "cleanup": one line says what went, or why nothing
// did. Exit status 0: done; 1: a copy is still connected, or a server could not be read or
// written; 2: a usage error.
int runCleanupCommand(const std::vector<std::string>& args);
