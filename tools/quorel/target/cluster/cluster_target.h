#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cli/access.h"
#include "result.h"
#include "status/stats.h"
#include "target/checkpoint.h"
#include "target/cluster/cluster_unit.h"
#include "target/connection.h"
#include "target/target_writer.h"
#include "wire/command_args.h"
#include "wire/resp_conn.h"
#include "wire/slot_map.h"

// A target in cluster mode: one pipelined connection per master, every command placed by the
// hash slot of its keys, each unit of the stream a transaction with its slot's checkpoint. A
// redirect or a lost master stops new sending until every master has answered what it was
// sent; then the slot map is read again and the affected commands are sent again, one at a
// time in their original order, following MOVED, ASK and TRYAGAIN, before the pipelines go on.
// So a command never overtakes an earlier one of the same slot.
class ClusterTarget : public TargetWriter {
  public:
    struct Options {
        std::string seed;
        PeerAccess auth;
        std::string source;  // the source's address: the checkpoints' and the connections' name
        int timeoutSec = 60;
        bool sayDatabases = true;  // say once when a second source database meets the first
    };
    // Connects through seed. nullptr when seed does not run in cluster mode; an error when
    // some slot is served by no master. The slot checkpoints an earlier run left are read
    // first, its copying connections ended on the way.
    static Result<std::unique_ptr<ClusterTarget>> open(const Options& o, Stats& stats);

    ResumePoint resumePoint() const override { return resume_; }
    bool takes(int64_t sourceDb, int64_t targetDb) override;

    [[nodiscard]] Error beginSnapshot() override;
    [[nodiscard]] Error loadFunction(const std::string& code) override;
    [[nodiscard]] Error sendKey(const KeyCommand& c) override;
    // Each command is sent whole: a master may need it again after a redirect.
    std::optional<RebuildSink::LongArgument> longArguments(const std::string&, int64_t) override {
        return std::nullopt;
    }
    [[nodiscard]] Error endSnapshot(const StreamStart& start) override;
    size_t heldBytes() const override;
    std::vector<std::shared_ptr<HeldPayload>> takeRefused() override;

    [[nodiscard]] Error apply(const CommandArgs& argv, int64_t targetDb,
                              const StreamPlace& at) override;
    void beginTransaction(const StreamPlace& at) override;
    [[nodiscard]] Error endTransaction(const StreamPlace& at) override;
    [[nodiscard]] Error advanced(const StreamPlace& at, bool sourceIdle) override;
    // The source's keep-alive is when a quiet stream gets redirected commands sent again.
    [[nodiscard]] Error keepAlive() override { return flush(); }
    [[nodiscard]] Error dropOpen() override;
    [[nodiscard]] Error flush() override;
    [[nodiscard]] Error drain() override;

    // Lost masters are looked for again inside: the copy never reconnects a cluster itself.
    [[nodiscard]] Error failure() override { return {}; }
    void onLost(std::function<void()>) override {}
    [[nodiscard]] Result<ResumePoint> reconnect(const Error& why, int64_t) override {
        return {{}, why};
    }

    size_t masters() const { return map_.masters().size(); }

  private:
    using Clock = std::chrono::steady_clock;
    // A cluster target's slots without commands have their checkpoints brought forward this
    // often, so that a resume does not reach back to the last full copy.
    static constexpr std::chrono::seconds kCheckpointRefresh{10};

    ClusterTarget(Options o, Stats& stats) : o_(std::move(o)), stats_(stats) {}

    void planResume(std::vector<std::optional<Checkpoint>> found);
    // From now on each unit of the stream goes as a transaction with its slot's checkpoint at
    // the end of at; an empty replId sends none. Its answer holds the stream from start on.
    void checkpointAt(const StreamPlace& at, int64_t start) {
        ckpt_ = {false, at.replId, at.end, at.sourceDb};
        streamStart_ = start;
    }
    [[nodiscard]] Error applyCommand(const CommandArgs& argv);
    [[nodiscard]] Error sendUnits(const std::vector<std::vector<ResendUnit::Part>>& perSlot);
    void releaseTransaction();
    // Marks, before a full copy's keys arrive, that the target holds part of one.
    [[nodiscard]] Error markSnapshot();
    // Writes c into every slot once everything sent is answered, the marked slot last.
    [[nodiscard]] Error writeBaseCheckpoints(const Checkpoint& c);
    // Brings every slot's checkpoint to the position checkpointAt() names, queued behind what
    // each slot was sent, so that a resume need not go back to a slot's last command. A slot
    // an earlier run holds past that position is left as it is.
    [[nodiscard]] Error refreshCheckpoints();
    [[nodiscard]] Error everywhere(std::string encoded, Pending::Kind kind,
                                   const std::string& what);

    [[nodiscard]] Error submit(std::shared_ptr<const ResendUnit> unit, Pending::Kind kind,
                               const std::string& what,
                               std::shared_ptr<HeldPayload> held = nullptr);
    [[nodiscard]] Error recover();
    [[nodiscard]] Error useMap(Clock::time_point deadline);
    [[nodiscard]] Error tryMap(const std::string& addr);
    [[nodiscard]] Error resend(Redirected& r, Clock::time_point deadline);
    [[nodiscard]] Error resendParts(const Pending& p, std::vector<ResendUnit::Part> parts,
                                    std::string hint, Clock::time_point deadline);
    [[nodiscard]] Result<std::vector<Reply>> sendAgain(const std::string& addr, bool asking,
                                                       const ResendUnit& unit,
                                                       const std::vector<ResendUnit::Part>& batch,
                                                       bool withCheckpoint);
    void countResent(const Pending& p, std::vector<ResendUnit::Part> batch, const Reply& last);
    void noteRedirect(const std::string& error);
    Result<RespConn*> side(const std::string& addr);
    std::shared_ptr<ResendUnit> streamUnit(int slot, std::vector<ResendUnit::Part> parts,
                                           bool transaction);
    bool alreadyHeld(const ResendUnit& u);
    int slotOf(size_t master) const;

    // A master's pipeline and what it keeps of its redirected units.
    struct Master {
        std::unique_ptr<TargetConn> conn;
        std::unique_ptr<RedirectKeeper> keeper;
    };

    Options o_;
    Stats& stats_;
    SlotMap map_;
    std::map<std::string, Master> byAddr_;
    std::vector<Master*> byMaster_;         // per index into map_.masters()
    std::map<std::string, RespConn> side_;  // connections for sending again
    std::vector<std::string> heardOf_;      // addresses named by redirects, to ask for the map
    uint64_t seq_ = 0;
    int64_t streamStart_ = -1;
    bool inTx_ = false;
    std::vector<ResendUnit::Part> tx_;
    std::string txNames_;             // the held transaction's command names, for its log line
    std::optional<int64_t> txStart_;  // where the held source transaction began, for the lag
    ResumePoint resume_;
    Checkpoint ckpt_;
    std::vector<int64_t> applied_;  // per slot, while resuming: the offset the slot holds
    std::vector<std::shared_ptr<HeldPayload>> refused_;  // refused when sent again
    std::set<int64_t> sourceDbs_;                        // source databases seen
    Clock::time_point nextRefresh_ = Clock::now() + kCheckpointRefresh;
};
