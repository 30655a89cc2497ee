#pragma once

#include <cstdint>
#include <string>

#include "cli/access.h"
#include "result.h"

// What the target takes: the snapshot format version of its release (0 when the release is
// not one we know) and the longest argument (its proto-max-bulk-len, else the default).
struct TargetFormat {
    int rdbVersion = 0;
    uint64_t maxBulkBytes = 512ULL << 20;
    uint64_t maxQueryBytes = 1ULL << 30;  // client-query-buffer-limit: one command, at most
};
// Each read and write waits up to timeoutSec (--target-timeout): a target that answers nothing
// in that time is a Timeout error that says so.
[[nodiscard]] Result<TargetFormat> readTargetFormat(const std::string& addr, const PeerAccess& auth,
                                                    int timeoutSec);
