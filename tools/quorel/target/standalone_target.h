#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cli/access.h"
#include "status/stats.h"
#include "target/checkpoint.h"
#include "target/connection.h"
#include "target/own_clients.h"
#include "target/target_writer.h"

// When the tool's open transaction on the target is to be ended: it joins source
// transactions whole, and otherwise ends at its size bounds or when the source has nothing
// more to read right now.
class BatchBounds {
  public:
    static constexpr size_t kMaxCommands = 256;
    static constexpr size_t kMaxBytes = 1 << 20;

    void add(size_t bytes) {
        ++commands_;
        bytes_ += bytes;
    }
    bool empty() const { return commands_ == 0; }
    bool due(bool sourceIdle, bool inSourceTransaction) const {
        if (empty() || inSourceTransaction) return false;
        return sourceIdle || commands_ >= kMaxCommands || bytes_ >= kMaxBytes;
    }
    void reset() { commands_ = bytes_ = 0; }

  private:
    size_t commands_ = 0;
    size_t bytes_ = 0;
};

// The checkpoint in key's pos field; nullopt when there is none. A checkpoint an earlier
// release left as a plain string is read too.
Result<std::optional<Checkpoint>> readCheckpoint(const SyncCall& call, const std::string& key);

// A standalone target: one pipelined connection, the command stream applied in transactions
// of the tool's own (up to BatchBounds, a source transaction always whole inside one), each
// ending with the SET of the checkpoint, so the two take effect together or not at all.
class StandaloneTarget : public TargetWriter {
  public:
    struct Options {
        std::string addr;
        PeerAccess auth;
        std::string source;  // the source's address: the checkpoint's and the connection's name
        std::string runId;   // this run, which the target is claimed for
        int timeoutSec = 60;
    };
    // Claims the target for this run, ends every other run's copying connections, opens its own
    // and reads the checkpoint an earlier run left.
    static Result<std::unique_ptr<StandaloneTarget>> open(const Options& o, Stats& stats);

    ResumePoint resumePoint() const override { return resume_; }
    bool takes(int64_t sourceDb, int64_t targetDb) override;

    [[nodiscard]] Error beginSnapshot() override;
    [[nodiscard]] Error loadFunction(const std::string& code) override;
    [[nodiscard]] Error sendKey(const KeyCommand& c) override;
    std::optional<RebuildSink::LongArgument> longArguments(const std::string& key,
                                                           int64_t db) override;
    [[nodiscard]] Error endSnapshot(const StreamStart& start) override;
    size_t heldBytes() const override { return conn_->heldBytes(); }
    std::vector<std::shared_ptr<HeldPayload>> takeRefused() override {
        return conn_->takeRefused();
    }

    [[nodiscard]] Error apply(const CommandArgs& argv, int64_t targetDb,
                              const StreamPlace& at) override;
    void beginTransaction(const StreamPlace&) override { inMulti_ = true; }
    [[nodiscard]] Error endTransaction(const StreamPlace&) override {
        inMulti_ = false;
        return {};
    }
    [[nodiscard]] Error advanced(const StreamPlace& at, bool sourceIdle) override;
    [[nodiscard]] Error keepAlive() override { return {}; }
    [[nodiscard]] Error dropOpen() override;
    [[nodiscard]] Error flush() override { return conn_->flush(); }
    [[nodiscard]] Error drain() override { return conn_->drain(); }
    // The checkpoint follows a quiet stream on its own (advanced()): nothing to hurry.
    int64_t heldThrough() const override { return held_.load(); }

    [[nodiscard]] Error failure() override { return conn_->failure(); }
    void onLost(std::function<void()> wake) override { conn_->onFailure(std::move(wake)); }
    [[nodiscard]] Result<ResumePoint> reconnect(const Error& why, int64_t retryForMs) override;

  private:
    StandaloneTarget(Options o, Stats& stats) : o_(std::move(o)), stats_(stats) {}
    // Ends the copying connections pick names, opens the copying connection, makes sure the
    // target is still this run's, and reads the checkpoint: after the old connections are
    // gone, so that nothing they sent can land after the read.
    [[nodiscard]] Result<std::optional<Checkpoint>> connectAgain(const CopyClients& pick);
    [[nodiscard]] Error takeEarlierForm(RespConn& conn);
    [[nodiscard]] Error selectTarget(int64_t db, const StreamPlace& before);
    [[nodiscard]] Error sendInBatch(const CommandArgs& argv, const StreamPlace& at);
    [[nodiscard]] Error commitBatch(const StreamPlace& through);
    [[nodiscard]] Error writeCheckpoint(const Checkpoint& c, int64_t heldThrough = -1);
    [[nodiscard]] Error sendOwn(std::string_view encoded, std::string what,
                                int64_t heldThrough = -1);
    void raiseHeld(int64_t offset);

    Options o_;
    Stats& stats_;
    std::string ckptKey_;
    std::unique_ptr<TargetConn> conn_;
    ResumePoint resume_;
    int64_t targetDb_ = 0;  // a fresh connection starts in database 0
    std::set<int64_t> missingDbs_;
    bool inMulti_ = false;    // inside a source transaction
    bool multiSent_ = false;  // the tool's batch is open on the target
    BatchBounds batch_;
    std::vector<QueuedCommand> batchNames_;  // what each command queued in the batch is
    // Where in the stream the open batch began, for the lag.
    std::optional<int64_t> batchStart_;
    int64_t checkpointAt_ = -1;  // the offset last written into the checkpoint
    std::atomic<int64_t> held_{-1};
};
