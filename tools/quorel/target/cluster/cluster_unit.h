#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "target/connection.h"
#include "wire/encoded_commands.h"

// What went to one slot's master at once, as it may have to go again (after MOVED, ASK or
// TRYAGAIN): its commands plain, each with its own answer, or a transaction of them and the
// slot's checkpoint.
struct ResendUnit : SentUnit {
    int slot = 0;
    EncodedCommands cmds;
    std::vector<int64_t> starts;  // where each plain command begins in the stream
    bool transaction = false;
    std::string checkpoint;  // the HSET of the slot's position, inside the transaction; or none
    // Its last answer frees the slot for the next unit (a unit of the slot's stream); seq numbers
    // it.
    bool tracked = false;
    int64_t start = -1;  // where in the stream it begins (-1 outside the stream)
    int64_t db = 0;      // the source database there
    size_t bytes() const override { return cmds.bytes() + checkpoint.size(); }
    // A plain command of it on its own, to go again after its redirect.
    std::shared_ptr<ResendUnit> single(size_t part) const;
};

// A unit the target answered with a redirect (MOVED, ASK, TRYAGAIN and the like), or, with no
// error, one that waits to be sent because its slot is held up.
struct Redirected {
    Pending pending;
    std::string error;  // the server's text
    const ResendUnit& unit() const { return static_cast<const ResendUnit&>(*pending.unit); }
};

// True for the error texts a cluster node answers when a slot is elsewhere or in flux.
bool isClusterRedirect(std::string_view error);

// Sees a master's replies first: keeps the redirected units for sending again elsewhere instead
// of their being counted (a redirect inside a transaction makes its EXEC fail, and the whole
// unit is kept), and notes every slot unit that got its last answer, so that the slot's next
// one can go.
class MasterKeeper : public ReplyKeeper {
  public:
    struct Done {
        uint64_t seq = 0;
        int slot = 0;
    };
    bool take(Pending& p, const Reply& r) override;
    // Moves out what was kept and noted since the last call.
    void takeAll(std::vector<Redirected>& redirected, std::vector<Done>& done);
    // Waits up to ms for something to be kept or noted.
    void wait(int ms);
    bool any() const { return any_.load(std::memory_order_acquire); }

  private:
    void note(std::unique_lock<std::mutex>& lock);

    std::mutex mu_;  // taken inside the connection's lock, never around it
    std::condition_variable changed_;
    std::vector<Redirected> redirected_;
    std::vector<Done> done_;
    std::string txRedirect_;  // a redirect inside the transaction whose EXEC is awaited
    std::atomic<bool> any_{false};
    std::atomic<int> waiters_{0};
};
