#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

struct Stats;

// What the full copy under way is measured against, besides the snapshot's length where the
// source announces it: the source's key count and the memory its data takes, read when the
// copy began (INFO keyspace, INFO memory); and where the copy began.
struct CopyHorizon {
    std::atomic<int64_t> sourceKeys{-1};    // -1 while unknown
    std::atomic<int64_t> sourceMemory{-1};  // bytes; -1 while unknown
    std::atomic<uint64_t> keysBefore{0};    // snapshot keys counted before this copy began
    std::atomic<int64_t> startedMs{-1};     // steady clock, when this copy began

    // A full copy begins now, with stats' key counters as they stand.
    void begin(const Stats& stats);
};

// How far the full copy is: the share done (0..1) and the seconds left at the rate so far, each
// unknown until there is something to tell it by.
struct CopyProgress {
    std::optional<double> done;
    std::optional<double> secondsLeft;
    bool bySnapshotLength = false;  // else by the source's keys and memory
};

// The progress of the full copy now: by snapshot bytes over the announced length; else the
// larger of snapshot keys over the source's keys and snapshot bytes over its memory (a snapshot
// is seldom larger than that), kept below 1 until the copy ends. Outside a full copy: done once
// the incremental phase runs, nothing while connecting.
CopyProgress copyProgress(const Stats& stats, std::chrono::steady_clock::time_point now =
                                                  std::chrono::steady_clock::now());

// "35% done, about 24 s left", "35% done", or "" when nothing is known.
std::string progressText(const CopyProgress& p);
