#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cli/access.h"
#include "result.h"
#include "status/stats.h"
#include "target/checkpoint.h"
#include "target/cluster/cluster_resume.h"
#include "target/cluster/cluster_unit.h"
#include "target/cluster/slot_queue.h"
#include "target/connection.h"
#include "target/own_clients.h"
#include "target/target_writer.h"
#include "wire/command_args.h"
#include "wire/resp_conn.h"
#include "wire/slot_map.h"

// A target in cluster mode: one pipelined connection per master, every command placed by the
// hash slot of its keys. Each slot sends one unit at a time, gathering what comes meanwhile
// into the next: commands that are safe to send again go plain, the others in a transaction
// with the slot's checkpoint. Each master's floor, written every so often, says how far it
// holds the stream for its slots. A redirect holds up its slot only, until a retry gets
// through; a lost master stops the copy, which then starts again from what the checkpoints and
// floors show, as after a restart.
class ClusterTarget : public TargetWriter {
  public:
    struct Options {
        std::string seed;
        PeerAccess auth;
        std::string source;  // the source's address: the checkpoints' and the connections' name
        std::string runId;   // this run, which the target is claimed for
        int timeoutSec = 60;
        int64_t retryForMs = 10 * 60 * 1000;  // how long a cluster that is not usable is waited for
        bool sayDatabases = true;      // say once when a second source database meets the first
        std::vector<bool> shardSlots;  // the slots the source shard serves; empty: every slot
    };
    // Connects through seed. nullptr when seed does not run in cluster mode; an error when the
    // cluster stays unusable (slots unserved, CLUSTERDOWN) past --retry-for. Claims the target
    // for this run and reads the checkpoints an earlier run left.
    static Result<std::unique_ptr<ClusterTarget>> open(const Options& o, Stats& stats);
    ~ClusterTarget() override;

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
    [[nodiscard]] Error keepAlive() override {
        keptAlive_ = true;
        return flush();
    }
    [[nodiscard]] Error dropOpen() override;
    [[nodiscard]] Error flush() override;
    [[nodiscard]] Error drain() override;
    [[nodiscard]] Error idle() override;
    int64_t heldThrough() const override { return heldThrough_.load(); }
    void hurry(bool on) override { hurry_ = on; }

    // A lost master: the copy starts again from what the target holds (reconnect()).
    [[nodiscard]] Error failure() override;
    void onLost(std::function<void()> wake) override;
    [[nodiscard]] Result<ResumePoint> reconnect(const Error& why, int64_t retryForMs) override;

    size_t masters() const { return map_.masters().size(); }

  private:
    using Clock = std::chrono::steady_clock;
    // How often each master's floor is brought to where its commands are answered.
    static constexpr std::chrono::milliseconds kFloorEvery{200};
    // ... and while another shard's copy waits for this one.
    static constexpr std::chrono::milliseconds kFloorHurried{5};

    // A master's pipeline, what it keeps of its redirected units, and its last floor.
    struct Master {
        std::unique_ptr<TargetConn> conn;
        std::unique_ptr<MasterKeeper> keeper;
        int64_t floorSent = -1;
    };
    // A slot's stream: what waits, the unit in flight, and what a redirect holds up.
    struct Slot {
        SlotQueue queue;
        uint64_t inFlight = 0;  // the unit sent and not answered yet; 0: none
        int64_t inFlightStart = -1;
        int64_t inFlightDb = 0;
        std::deque<Redirected> held;  // to be sent again, in order, before anything else
        Clock::time_point retryAt{};
        Clock::time_point heldSince{};
    };

    ClusterTarget(Options o, Stats& stats);

    // cluster_recovery.cpp: finding a usable map, the masters' connections, the run's claim.
    [[nodiscard]] Error attach(const CopyClients& pick, bool claim);
    [[nodiscard]] Error attachWithin(const CopyClients& pick, bool claim,
                                     Clock::time_point deadline);
    [[nodiscard]] Error findMap(Clock::time_point deadline);
    [[nodiscard]] Error tryMap(const std::string& addr);
    [[nodiscard]] Error connectMasters();
    std::function<std::string(int)> stallCheck(const std::string& addr, int slot);
    void planResume(ClusterFind found);
    void forgetAll();

    // cluster_retry.cpp: what a redirect holds up, sent again one at a time.
    [[nodiscard]] Error collect();
    [[nodiscard]] Error retryHeld();
    [[nodiscard]] Error retryFront(Slot& slot, int s);
    [[nodiscard]] Error sendAgain(const std::string& addr, bool asking, const Pending& p,
                                  std::vector<Reply>& replies);
    void countResent(const Pending& p, const Reply& last);
    void noteRedirect(const std::string& error);
    Result<RespConn*> side(const std::string& addr);

    // cluster_target.cpp: the stream by slot, the snapshot's keys, the floors.
    [[nodiscard]] Error applyRoute(const CommandArgs& argv, const StreamPlace& at);
    [[nodiscard]] Error addAtom(int s, SlotAtom atom);
    [[nodiscard]] Error dispatch(int s);
    [[nodiscard]] Error sendUnit(int s, SlotUnit u);
    [[nodiscard]] Error submit(std::shared_ptr<ResendUnit> unit, Pending p);
    [[nodiscard]] Error waitForSlot(int s);
    [[nodiscard]] Error writeFloors(const StreamPlace& at);
    [[nodiscard]] Error settleFloors(const StreamPlace& at);
    [[nodiscard]] Error writeBaseFloors(const StreamStart& start);
    [[nodiscard]] Error clearSlotKeys();
    [[nodiscard]] Error everywhere(std::string encoded, Pending::Kind kind,
                                   const std::string& what);
    [[nodiscard]] Error hsetOnOwner(int slot, std::string_view field, const std::string& value,
                                    Pending::Kind kind, int64_t heldThrough = -1);
    void noteHeld(const std::string& addr, int64_t offset);
    void setAnchored(std::set<std::string> masters);
    void raiseHeld(int64_t offset);
    Master& ownerOf(int slot);
    int slotOf(size_t master) const;
    bool settled();

    Options o_;
    Stats& stats_;
    SlotMap map_;
    std::map<std::string, Master> byAddr_;
    std::vector<Master*> byMaster_;         // per index into map_.masters()
    std::map<std::string, RespConn> side_;  // connections for sending again
    std::vector<std::string> heardOf_;      // addresses named by redirects, to ask for the map
    std::vector<Slot> slots_;
    std::vector<int> backlog_;  // slots that had something queued (some may be empty by now)
    std::set<int> held_;        // slots a redirect holds up
    size_t inFlight_ = 0;       // slot units sent and not answered
    uint64_t seq_ = 0;
    bool inTx_ = false;
    std::map<int, SlotAtom> txParts_;  // the held source transaction, by slot
    std::vector<int> txOrder_;         // its slots in the order they first came
    std::string txNames_;              // its command names, for its log line
    std::optional<int64_t> txStart_;   // where it began, for the lag
    ResumePoint resume_;
    std::vector<int64_t> applied_;  // per slot, while resuming: the offset the slot holds
    std::vector<std::shared_ptr<HeldPayload>> refused_;  // refused when sent again
    std::set<int64_t> sourceDbs_;                        // source databases seen
    std::string replId_;                                 // the stream's history
    int64_t streamEnd_ = -1;                             // the last command's end
    int64_t streamDb_ = 0;
    Clock::time_point nextFloor_{};
    bool keptAlive_ = false;  // the last command was the source's keep-alive
    std::function<void()> wake_;
    // The slots the floors name: the shard's, and those the stream brought since (slots the
    // source moved to the shard); empty: every slot.
    std::vector<bool> cover_;
    std::mutex heldMu_;                      // heldOf_ and anchored_, which the reply threads read
    std::map<std::string, int64_t> heldOf_;  // per master: what its last answered floor holds
    std::set<std::string> anchored_;         // the masters that keep a floor of this copy
    std::atomic<int64_t> heldThrough_{-1};
    std::atomic<bool> hurry_{false};
};
