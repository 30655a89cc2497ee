#pragma once

// The copy of one shard as one object, its parts in units of their own: the session and its
// recoveries (sync.cpp), the snapshot copy (sync_snapshot.cpp) and the stream follower
// (sync_stream.cpp).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "cli/options.h"
#include "copy/sync.h"
#include "keys/key_filter.h"
#include "snapshot/payload_compat.h"
#include "snapshot/rdb.h"
#include "snapshot/rebuild_sink.h"
#include "source/replica.h"
#include "source/source_session.h"
#include "status/stats.h"
#include "target/checkpoint.h"
#include "target/cluster/cluster_target.h"
#include "target/target.h"

class PayloadSource;

class Syncer {
  public:
    using Clock = std::chrono::steady_clock;
    // A value is held whole, to go as one RESTORE or SET, up to this size at most; a larger one
    // is streamed and rebuilt as commands whatever --bigkeysize says, so the tool's memory stays
    // bounded and the target is not blocked by one huge RESTORE.
    static constexpr uint64_t kMaxHeldValue = 16u << 20;

    Syncer(const SyncOptions& o, Stats& stats)
        : opts_(o),
          stats_(stats),
          filter_(o),
          session_(o, stats),
          ckptKey_(checkpointKey(o.from)) {}
    SyncEnd run();

  private:
    // sync.cpp
    Error copy();
    Error connect();
    Error follow();
    Error useLink(std::unique_ptr<ReplicaLink> next);
    ReplicaConfig replicaConfig() const {
        return {opts_.password, opts_.httpPort, opts_.psync, {}};
    }
    Result<std::optional<StreamStart>> checkpointAtStart();
    Result<std::optional<StreamStart>> clusterCheckpointAtStart();
    Error recoverTarget(const Error& why);
    Result<std::optional<Checkpoint>> reconnectTarget(const Error& why);
    void tick(std::stop_token stop);
    void logProgress(double seconds);

    // sync_snapshot.cpp
    Error fullCopy();
    Error finishPayload(const PayloadSource& src);

    // sync_keys.cpp
    Error rebuildValue(const RdbEntryHeader& h, LargeValue& v);
    bool adaptPayload(std::string& payload, std::string_view key, std::atomic<uint64_t>& skipped,
                      std::atomic<uint64_t>& failed);
    Error restoreKey(RdbEntry& e);
    Error setString(const RdbEntry& e);
    Error restorePayload(RdbEntry& e, std::optional<uint64_t> stringLength, bool live);
    Error restoreExpired(const RdbEntryHeader& h, LargeValue& v);
    Error sendExpired(const std::string& key, int64_t expireMs);
    Error sendRestoreCommand(const std::string& key, std::shared_ptr<HeldPayload> held = nullptr);
    RebuildSink::Options rebuildOptions(int64_t expireMs) const;
    RebuildSink::Emit emitFor(const std::string& key);
    std::optional<RebuildSink::LongArgument> longArgumentFor(const std::string& key);
    // Leaves room for the command's other arguments in the target's query buffer.
    uint64_t longestArgument() const {
        return format_.maxQueryBytes - std::min<uint64_t>(format_.maxQueryBytes, 1 << 20);
    }
    Error rebuildPayload(const HeldPayload& h, const std::string& why);
    void countRebuilt(const std::string& key, const RebuildSink& sink, const std::string& why);
    void failStringTooLong(const std::string& key, uint64_t length);
    Error rebuildRefused(bool untilNone);
    bool replacesKeys() const { return opts_.rewrite || fullCopies_ > 1 || replaceKeys_; }
    void logCopyOver(uint64_t bytes, double secs);

    // sync_stream.cpp
    Error followStream();
    Error apply(CommandArgs& argv, int64_t offsetBefore);
    Error selectSource(const CommandArgs& argv);
    Error endTransaction();
    void releaseTransaction();
    void noteClusterCheckpoint();
    void forgetUnanswered();
    Error applyData(CommandArgs& argv);
    bool adaptStreamPayload(CommandArgs& argv);
    bool keysPass(CommandArgs& argv);
    bool targetHasDb(int64_t db);
    bool clusterTakes(int64_t sourceDb);
    Error selectTarget(int64_t db);
    Error sendInBatch(const CommandArgs& argv, Pending what);
    Error commitBatch();
    Error discardBatch();
    Error writeCheckpoint(const Checkpoint& c);
    Error sendOwn(std::string_view encoded, std::string what);

    const SyncOptions& opts_;
    Stats& stats_;
    KeyFilter filter_;
    SourceSession session_;
    // Declared before the target, so the target's reply thread, which may wake the link, is
    // gone before the link is.
    std::unique_ptr<ReplicaLink> link_;
    std::unique_ptr<SpillInput> spill_;
    std::unique_ptr<Target> target_;
    std::unique_ptr<ClusterTarget> cluster_;  // instead of target_ for a cluster target
    std::set<int64_t> sourceDbs_;             // source databases seen, for a cluster target
    std::optional<PayloadAdapter> adapter_;
    TargetFormat format_;
    int targetVersion_ = 0;      // the target's snapshot format version, 0 when unknown
    bool holdPayloads_ = false;  // the target's format is unknown: its refusals are rebuilt
    uint64_t bigKeyBytes_ = 0;   // values whose payload passes it are rebuilt as commands
    std::string cmd_;
    std::string stringValue_;  // a plain string value on its way as SET
    int64_t targetDb_ = 0;     // a fresh connection starts in database 0
    int64_t sourceDb_ = 0;
    std::set<int64_t> missingDbs_;  // target databases already reported missing
    StreamStart start_;
    bool inMulti_ = false;    // inside a source transaction
    bool multiSent_ = false;  // the tool's batch is open on a standalone target
    // Where in the stream the command being applied, the open source transaction (cluster
    // target) and the tool's open batch (standalone target) began, for the lag.
    int64_t cmdStart_ = -1;
    int64_t cmdEnd_ = -1;  // where the command being applied ends
    // A cluster target's slots without commands have their checkpoints brought forward this
    // often, so that a resume does not reach back to the last full copy.
    static constexpr std::chrono::seconds kCheckpointRefresh{10};
    Clock::time_point nextRefresh_ = Clock::now() + kCheckpointRefresh;
    std::optional<int64_t> txStart_;
    std::optional<int64_t> batchStart_;
    Clock::time_point copyStart_;
    int fullCopies_ = 0;  // begun, finished or not
    bool markerWritten_ = false;
    // The target may hold keys of an earlier run: a full copy replaces them.
    bool replaceKeys_ = false;
    // The stream position is known and the target holds everything before it: a new link can
    // continue there.
    bool resumable_ = false;
    // Standalone target: the checkpoint's key and the open batch's size.
    std::string ckptKey_;
    BatchBounds batch_;
    std::vector<std::string> batchNames_;  // what each command queued in the batch is
    Error targetGaveUp_;                   // the target stayed away past --retry-for
};
