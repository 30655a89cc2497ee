#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "resp_conn.h"
#include "result.h"
#include "slot_map.h"
#include "stats.h"
#include "target.h"

// A target in cluster mode: one pipelined Target per master, every command placed by the hash
// slot of its keys. A redirect or a lost master stops new sending until every master has
// answered what it was sent; then the slot map is read again and the affected commands are
// sent again, one at a time in their original order, following MOVED, ASK and TRYAGAIN, before
// the pipelines go on. So a command never overtakes an earlier one of the same slot.
class ClusterTarget {
  public:
    // Connects through seed. nullptr when seed does not run in cluster mode; an error when
    // some slot is served by no master.
    static Result<std::unique_ptr<ClusterTarget>> connect(const std::string& seed,
                                                          const std::string& auth, int timeoutSec,
                                                          Stats& stats);

    // One RESTORE (encoded) of key.
    [[nodiscard]] Error restore(const std::string& key, std::string encoded);
    // One command (encoded) placed by the slot of key, counted as kind.
    [[nodiscard]] Error sendFor(const std::string& key, std::string encoded, Pending::Kind kind);
    // A command without keys (FUNCTION LOAD) for every master.
    [[nodiscard]] Error everywhere(std::string encoded, Pending::Kind kind,
                                   const std::string& what);
    // One command of the source's stream, placed by routeCommand; inside a transaction it is
    // held until endTransaction().
    [[nodiscard]] Error apply(const std::vector<std::string>& argv);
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
                               const std::string& what);
    [[nodiscard]] Error recover();
    [[nodiscard]] Error useMap(Clock::time_point deadline);
    [[nodiscard]] Error tryMap(const std::string& addr);
    [[nodiscard]] Error resend(Redirected& r, Clock::time_point deadline);
    [[nodiscard]] Error resendParts(const Pending& p, std::vector<ResendUnit::Part> parts,
                                    std::string hint, Clock::time_point deadline);
    void noteRedirect(const std::string& error);
    Result<RespConn*> side(const std::string& addr);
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
};
