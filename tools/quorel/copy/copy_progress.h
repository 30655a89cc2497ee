#pragma once

#include <string>
#include <thread>

#include "cli/access.h"
#include "status/stats.h"

// What the full copy says of its progress: the source's size read when it begins, a line while
// the source prepares its snapshot, and the progress line every few seconds.

// The source's key count (INFO keyspace, every database) and its data's memory (INFO memory:
// used_memory_dataset, else used_memory) into stats.horizon, on a short connection of its own;
// a source that does not answer leaves them unknown, and the copy is not held up by it.
void readSourceSize(const std::string& addr, const PeerAccess& access, Stats& stats);

// While one lives, a line after 2 s and then every 10 s says the tool waits for the source to
// start its snapshot (it forks and writes it first, or waits its repl-diskless-sync-delay).
class SnapshotWait {
  public:
    SnapshotWait(std::string source, const Stats& stats);
    ~SnapshotWait() = default;  // the thread is stopped and joined
    SnapshotWait(const SnapshotWait&) = delete;
    SnapshotWait& operator=(const SnapshotWait&) = delete;

  private:
    void run(std::stop_token stop);
    std::string source_;
    const Stats& stats_;
    std::jthread thread_;
};

// "full sync: 1.2 GB of 3.4 GB read, 81234 keys restored, 0 skipped, 0 failed, 95.0 MB/s;
// 35% done, about 24 s left", seconds after the copy began.
std::string progressLine(const Stats& stats, double seconds);
