#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"
#include "verify/value_compare.h"

// A key that differs, and where it lives on the source (a key only on the target: the source
// node whose slot it lies in, and the target's database).
struct KeyDiff {
    uint32_t node = 0;  // index into VerifyResult::sources
    int64_t db = 0;
    std::string key;
    Difference diff;
};

// What one verification found.
struct VerifyResult {
    std::vector<std::string> sources;  // the source nodes read
    std::string target;
    uint64_t keysChecked = 0;     // in the first round, which reads every key
    bool extrasChecked = false;   // the target's keys were read for those only it holds
    uint64_t targetKeysRead = 0;  // how many
    double seconds = 0;           // of the first round
    std::vector<uint64_t> differingPerRound;
    std::vector<KeyDiff> diffs;  // those still differing in the last round

    bool equal() const { return diffs.empty(); }
    std::array<uint64_t, kDiffKinds> counts() const;
};

// A line for standard error whose outside parts are escaped already (printable), with any
// done marker left in it broken up, so that nothing in it can pass for the sync tool's.
std::string markerFree(std::string line);

// The summary for standard error: totals, counts per kind, then the first maxKeys keys
// (names escaped; reasons are printable already).
std::vector<std::string> reportLines(const VerifyResult& r, size_t maxKeys = 20);

// The whole result as JSON, written as it is produced, so millions of keys need no second
// copy in memory.
[[nodiscard]] Error writeJsonReport(const VerifyResult& r, const std::string& path);
