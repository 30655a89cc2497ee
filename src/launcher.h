#pragma once

#include <string>
#include <utility>

#include "cli.h"
#include "context.h"
#include "node.h"

// Builds and runs one shard's command; returns its source address and the runner's result.
std::pair<std::string, bool> syncOne(Context& ctx, const ParamMap& paramMaps, const Node& addr,
                                     bool& slotReleased);
// Launches every shard one second apart under the parallel limit; returns once every slot
// has come back. A bad --sync-parallel value is an error before anything is launched.
[[nodiscard]] Error syncData(Context& ctx, const ParamMap& paramMaps,
                             const ShardList& sourceAddrLists);
// Logs each shard as finished or failed, then the count line, under the status lock.
void printSummary(Context& ctx);
