#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "cli/options.h"
#include "copy/key_copy.h"
#include "copy/slot_moves.h"
#include "copy/snapshot_copy.h"
#include "copy/stream_follower.h"
#include "keys/key_filter.h"
#include "result.h"
#include "snapshot/payload_compat.h"
#include "source/replica.h"
#include "source/source_session.h"
#include "status/stats.h"
#include "target/own_clients.h"
#include "target/target_writer.h"
#include "wire/netio.h"
#include "wire/resp_conn.h"

// The copy of one shard from start to end: the target opened and the source taken as a
// replica, the snapshot unless the source continues where the target stands, then the command
// stream; a lost source or a lost target ridden out by connecting again and continuing where
// the target stands, or copying again.
class CopySession {
  public:
    using Clock = std::chrono::steady_clock;

    CopySession(const SyncOptions& o, Stats& stats)
        : opts_(o), stats_(stats), filter_(o), session_(o, stats), runId_(newRunId()) {}
    // Runs until the copy cannot go on; the line that says why, as the tool ends with it.
    Error run();

  private:
    [[nodiscard]] Error copy();
    [[nodiscard]] Error connect();
    [[nodiscard]] Error openLink(const std::optional<Checkpoint>& resume);
    void watchMoves();
    [[nodiscard]] Error follow();
    [[nodiscard]] Error useLink(std::unique_ptr<ReplicaLink> next);
    void dropLink();
    [[nodiscard]] Error recoverTarget(const Error& why);
    ReplicaConfig replicaConfig() const {
        return {sourceAccess(opts_), opts_.httpPort, opts_.psync, {}};
    }
    bool replacesKeys() const { return opts_.rewrite || fullCopies_ > 1 || replaceKeys_; }
    void announceStart(const PayloadHeader& h);
    [[nodiscard]] Result<SourceValue> readSourceKey(int64_t db, const std::string& key);
    void recordDivergence(const std::string& why);
    void tick(std::stop_token stop);
    void logProgress(double seconds);

    const SyncOptions& opts_;
    Stats& stats_;
    KeyFilter filter_;
    SourceSession session_;
    // This run: the target is claimed for it, and its copying connections carry it.
    std::string runId_;
    // Declared before the target, so the target's reply thread, which may wake the link, is
    // gone before the link is.
    std::unique_ptr<ReplicaLink> link_;
    std::unique_ptr<SpillInput> spill_;
    // For a key a command brings into the databases copied: read from the source itself.
    std::optional<RespConn> sourceReader_;
    std::unique_ptr<TargetWriter> target_;
    // After the target, which it reads: gone first.
    std::unique_ptr<SlotMoves> moves_;
    std::optional<PayloadAdapter> adapter_;
    std::optional<KeyCopy> keys_;
    std::optional<SnapshotCopy> snapshot_;
    std::optional<StreamFollower> stream_;
    StreamStart start_;
    Clock::time_point copyStart_;
    // The snapshot bytes at the last progress line, and since when no more came.
    uint64_t progressRead_ = 0;
    Clock::time_point quietSince_;
    int fullCopies_ = 0;  // begun, finished or not
    bool markerWritten_ = false;
    // The last link ended in the middle of its snapshot.
    bool copyFailed_ = false;
    // The target may hold keys of an earlier run: a full copy replaces them.
    bool replaceKeys_ = false;
    // The stream position is known and the target holds everything before it: a new link can
    // continue there.
    bool resumable_ = false;
    Error targetGaveUp_;  // the target stayed away past --retry-for
};
