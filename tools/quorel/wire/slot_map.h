#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "resp.h"
#include "result.h"
#include "wire/hash_slot.h"
#include "wire/resp_conn.h"

// Which master serves each hash slot of a cluster, as one node's CLUSTER SLOTS answer says.
class SlotMap {
  public:
    // From a CLUSTER SLOTS reply. An empty node address stands for the node that answered,
    // whose host is askedHost. Errors describe the first malformed or overlapping range.
    static Result<SlotMap> parse(const Reply& reply, std::string_view askedHost);

    // The master ("host:port") serving slot, or nullptr when none does.
    const std::string* ownerOf(int slot) const;
    const std::string* ownerOfKey(std::string_view key) const { return ownerOf(keyHashSlot(key)); }
    // The owner's index into masters(), -1 when no master serves slot.
    int ownerIndex(int slot) const;
    // Every master serving a slot, in the order of the lowest slot each serves.
    const std::vector<std::string>& masters() const { return masters_; }
    // How many slots no master serves.
    int unserved() const;

  private:
    std::vector<std::string> masters_;
    std::vector<int16_t> owner_;  // per slot: index into masters_, -1 for none
};

// A MOVED or ASK error: the slot lives, for good or for this one command, at addr.
struct Redirect {
    enum class Kind { Moved, Ask };
    Kind kind = Kind::Moved;
    int slot = 0;
    std::string addr;
};

// The redirect an error reply's text names ("MOVED 3999 127.0.0.1:6381"), an error for any
// other text; an address without a host stands for askedHost.
Result<Redirect> parseRedirect(std::string_view errorText, std::string_view askedHost);

// The value of "name:value" in an INFO answer, empty when absent.
std::string_view infoField(std::string_view info, std::string_view name);

// Asks the node behind conn whether it runs in cluster mode (INFO cluster).
Result<bool> isClusterNode(RespConn& conn);
// Asks the node behind conn for the cluster's slot map (CLUSTER SLOTS).
Result<SlotMap> readSlotMap(RespConn& conn);
