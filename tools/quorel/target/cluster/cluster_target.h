#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "result.h"
#include "status/stats.h"
#include "target/checkpoint.h"
#include "target/target.h"
#include "wire/command_args.h"
#include "wire/resp_conn.h"
#include "wire/slot_map.h"

// A target in cluster mode: one pipelined Target per master, every command placed by the hash
// slot of its keys. A redirect or a lost master stops new sending until every master has
// answered what it was sent; then the slot map is read again and the affected commands are
// sent again, one at a time in their original order, following MOVED, ASK and TRYAGAIN, before
// the pipelines go on. So a command never overtakes an earlier one of the same slot.
class ClusterTarget {
  public:
    // Connects through seed. nullptr when seed does not run in cluster mode; an error when
    // some slot is served by no master. Checkpoints and connections are source's; the slot
    // checkpoints an earlier run left are read first, for takeCheckpoints().
    static Result<std::unique_ptr<ClusterTarget>> connect(const std::string& seed,
                                                          const std::string& auth, int timeoutSec,
                                                          Stats& stats,
                                                          const std::string& source = "");
    std::vector<std::optional<Checkpoint>> takeCheckpoints() { return std::move(found_); }

    // From now on each unit of the stream goes as a transaction with its slot's checkpoint,
    // at end in the history replId with database db; an empty replId sends none.
    void checkpointAt(const std::string& replId, int64_t end, int64_t db) {
        ckpt_ = {false, replId, end, db};
    }
    // Units whose slot's checkpoint already holds their end are passed over, until
    // forgetApplied(): the target has them from an earlier run.
    void skipApplied(std::vector<int64_t> applied) { applied_ = std::move(applied); }
    void forgetApplied() { applied_.clear(); }
    // Marks, before a full copy's keys arrive, that the target holds part of one.
    [[nodiscard]] Error markSnapshot();
    // Writes c into every slot once everything sent is answered, the marked slot last.
    [[nodiscard]] Error writeBaseCheckpoints(const Checkpoint& c);
    // Brings every slot's checkpoint to the position checkpointAt() names, queued behind what
    // each slot was sent, so that a resume need not go back to a slot's last command. A slot
    // an earlier run holds past that position is left as it is.
    [[nodiscard]] Error refreshCheckpoints();

    // One RESTORE (encoded) of key, its payload held for a rebuild if given.
    [[nodiscard]] Error restore(const std::string& key, std::string encoded,
                                std::shared_ptr<HeldPayload> held = nullptr);
    // As a Target's: the held payloads not answered yet, and those the masters refused.
    size_t heldBytes() const;
    std::vector<std::shared_ptr<HeldPayload>> takeRefused();
    // One command (encoded) placed by the slot of key, counted as kind.
    [[nodiscard]] Error sendFor(const std::string& key, std::string encoded, Pending::Kind kind);
    // A command without keys (FUNCTION LOAD) for every master.
    [[nodiscard]] Error everywhere(std::string encoded, Pending::Kind kind,
                                   const std::string& what);
    // One command of the source's stream, placed by routeCommand; inside a transaction it is
    // held until endTransaction().
    [[nodiscard]] Error apply(const CommandArgs& argv);
    void beginTransaction();
    // Where in the source's stream the next command given to apply() or endTransaction()
    // began, so that its answer tells how far the target holds the stream.
    void streamAt(int64_t start) { streamStart_ = start; }
    // Forgets a held transaction whose end will never come (the source link was replaced).
    void dropTransaction() {
        inTx_ = false;
        tx_.clear();
    }
    // Sends the held transaction: as one when its commands share a hash slot, else one per slot
    // (a cluster runs no transaction across slots).
    [[nodiscard]] Error endTransaction();
    // Writes what is queued on every master.
    [[nodiscard]] Error flush();
    // Writes what is queued and waits until every master has answered everything.
    [[nodiscard]] Error drain();
    size_t masters() const { return map_.masters().size(); }

  private:
    using Clock = std::chrono::steady_clock;
    ClusterTarget(std::string seed, std::string auth, int timeoutSec, Stats& stats);

    [[nodiscard]] Error submit(std::shared_ptr<const ResendUnit> unit, Pending::Kind kind,
                               const std::string& what,
                               std::shared_ptr<HeldPayload> held = nullptr);
    [[nodiscard]] Error recover();
    [[nodiscard]] Error useMap(Clock::time_point deadline);
    [[nodiscard]] Error tryMap(const std::string& addr);
    [[nodiscard]] Error resend(Redirected& r, Clock::time_point deadline);
    [[nodiscard]] Error resendParts(const Pending& p, std::vector<ResendUnit::Part> parts,
                                    std::string hint, Clock::time_point deadline);
    void noteRedirect(const std::string& error);
    Result<RespConn*> side(const std::string& addr);
    std::shared_ptr<ResendUnit> streamUnit(int slot, std::vector<ResendUnit::Part> parts,
                                           bool transaction);
    bool alreadyHeld(const ResendUnit& u);
    int slotOf(size_t master) const;

    std::string seed_;
    std::string auth_;
    int timeoutSec_;
    Stats& stats_;
    SlotMap map_;
    std::map<std::string, std::unique_ptr<Target>> byAddr_;
    std::vector<Target*> byMaster_;         // per index into map_.masters()
    std::map<std::string, RespConn> side_;  // connections for sending again
    std::vector<std::string> heardOf_;      // addresses named by redirects, to ask for the map
    uint64_t seq_ = 0;
    int64_t streamStart_ = -1;
    bool inTx_ = false;
    std::vector<ResendUnit::Part> tx_;
    std::string txNames_;  // the held transaction's command names, for its log line
    std::string source_;
    std::vector<std::optional<Checkpoint>> found_;
    Checkpoint ckpt_;
    std::vector<int64_t> applied_;  // per slot, while resuming: the offset the slot holds
    std::vector<std::shared_ptr<HeldPayload>> refused_;  // refused when sent again
};
