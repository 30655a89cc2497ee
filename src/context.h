#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "pool.h"

// Everything the run shares across threads, in one place so a test can build it fresh.
struct Context {
    // Shard key (source address after mapping) to true while its runner watches it.
    std::mutex statusMutex;
    std::map<std::string, bool> syncStatuses;

    // Source address to replacement address; written once at start, then only read.
    std::unordered_map<std::string, std::string> fromMap;

    // HTTP port for the next shard's tool; taken and advanced in one step.
    std::atomic<int64_t> baseHttpPort{0};

    // Bounds how many shards are in their full copy at once; made by the launcher.
    std::unique_ptr<pool> parallelPool;
};
