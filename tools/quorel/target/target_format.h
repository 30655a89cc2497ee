#pragma once

#include <cstdint>
#include <string>

#include "cli/access.h"
#include "commands/target_commands.h"
#include "result.h"

// What the target takes: its engine and release, the snapshot format version they write (0
// when the release is not one we know), the longest argument (its proto-max-bulk-len, else the
// default) and the commands it runs.
struct TargetFormat {
    std::string engine;   // "redis" or "valkey"
    std::string release;  // "7.4.1"; empty when INFO named none
    int rdbVersion = 0;
    uint64_t maxBulkBytes = 512ULL << 20;
    uint64_t maxQueryBytes = 1ULL << 30;  // client-query-buffer-limit: one command, at most
    TargetCommands commands;
};
// Reads it on a connection of its own (INFO server, CONFIG GET, COMMAND); a target that refuses
// COMMAND has its commands judged by its release, which one line says. Each read and write
// waits up to timeoutSec (--target-timeout): a target that answers nothing in that time is a
// Timeout error that says so.
[[nodiscard]] Result<TargetFormat> readTargetFormat(const std::string& addr, const PeerAccess& auth,
                                                    int timeoutSec);
