#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "target/connection.h"

// One command, or one transaction's commands, as a cluster target may have to send them
// again to another master; each part keeps the hash slot that places it.
struct ResendUnit : SentUnit {
    struct Part {
        int slot = 0;
        std::string cmd;  // encoded
    };
    std::vector<Part> parts;
    bool transaction = false;
    // The SET of the slot's checkpoint that ends the transaction (encoded), empty when the unit
    // carries none; end is the stream offset it (or a unit that is that SET alone) records, in
    // the source's history replId; -1 for a unit outside the stream.
    std::string checkpoint = {};
    int64_t end = -1;
    std::string replId = {};
    size_t bytes() const override {
        size_t n = 0;
        for (const Part& p : parts) n += p.cmd.size();
        return n;
    }
};

// A unit the target answered with a redirect (MOVED, ASK, TRYAGAIN and the like), or, with
// no error, one a lost master left unanswered.
struct Redirected {
    Pending pending;
    std::string error;  // the server's text
    const ResendUnit& unit() const { return static_cast<const ResendUnit&>(*pending.unit); }
};

// True for the error texts a cluster node answers when a slot is elsewhere or in flux.
bool isClusterRedirect(std::string_view error);

// Keeps a master's redirected units for sending again elsewhere instead of their being
// counted; a redirect inside a transaction makes its EXEC fail, and the whole unit is kept.
class RedirectKeeper : public ReplyKeeper {
  public:
    bool take(Pending& p, const Reply& r) override;
    std::vector<Redirected> takeAll();

  private:
    std::mutex mu_;  // taken inside the connection's lock, never around it
    std::vector<Redirected> redirected_;
    std::string txRedirect_;  // a redirect inside the transaction whose EXEC is awaited
};
