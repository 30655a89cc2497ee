#pragma once

// Moving hash slots between the masters of a real cluster while it is written to: with
// redis-cli's reshard, or one slot by hand in steps a test interleaves with its own writes; and
// a client that follows the moves (MOVED, ASK) and tallies the INCRs acknowledged.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "resp.h"
#include "result.h"
#include "support/resp_client.h"

// A node as CLUSTER NODES lists it.
struct ClusterNodeInfo {
    std::string id;
    std::string addr;  // host:port, without the bus port
    bool master = false;
    std::vector<int> slots;  // the slots it serves; a slot on the move counts for its old owner
};

// The nodes as the node at addr sees them; empty when it cannot be asked.
std::vector<ClusterNodeInfo> clusterNodesOf(const std::string& addr);
std::string nodeIdOf(const std::string& addr);
// The slots the node at addr serves, as it sees itself.
std::vector<int> slotsServedBy(const std::string& addr);
// How many keys the node at addr holds in each of slots.
int64_t keysInSlots(const std::string& addr, const std::vector<int>& slots);
// redis-cli --cluster check passes: every slot served, no slot open, every node agrees.
bool clusterSettled(const std::string& seed);

// Moves count slots from one master to another (by node id) with redis-cli --cluster reshard;
// the error holds what it printed.
Error reshardWithCli(const std::string& seed, const std::string& fromId, const std::string& toId,
                     int count, double timeoutSec = 120);

// One slot moved by hand from one master to another, as the cluster's own tools do it.
struct SlotMove {
    int slot = 0;
    std::string fromAddr, fromId, toAddr, toId;
    std::vector<std::string> masters;  // every master's address, told the new owner at the end
};

// SETSLOT IMPORTING on the receiving master, then MIGRATING on the giving one.
Error beginSlotMove(const SlotMove& move);
// MIGRATEs up to n of the slot's keys still on the giving master; how many it moved (0 once the
// slot is empty there).
Result<size_t> migrateBatch(const SlotMove& move, size_t n);
// SETSLOT NODE on the receiving master, the giving one, then every other master.
Error finishSlotMove(const SlotMove& move);
// The whole move, batch keys at a time; between(k) runs after the k-th batch (1, 2, ...).
Error moveSlotByHand(const SlotMove& move, size_t batch, const std::function<void(int)>& between);

// Single-key commands sent to whichever master serves the key, following MOVED (from then on)
// and ASK (this command, after ASKING) as a cluster client does. Counts the redirects it met
// and, per key, the INCRs the source acknowledged.
class ClusterWriter {
  public:
    explicit ClusterWriter(const std::string& seed);
    // cmd[1] is the key; the final reply, once no redirect is left.
    Reply call(const std::vector<std::string>& cmd);
    int64_t moved() const { return moved_; }
    int64_t asked() const { return asked_; }
    const std::map<std::string, int64_t>& incrs() const { return incrs_; }

  private:
    RespClient& at(const std::string& addr);

    std::vector<std::string> owner_;  // per slot
    std::map<std::string, std::unique_ptr<RespClient>> conns_;
    std::map<std::string, int64_t> incrs_;
    std::atomic<int64_t> moved_{0}, asked_{0};
};

// A steady SET/INCR/DEL load on the keys of the given hash tags, from a thread of its own.
class SpreadLoad {
  public:
    SpreadLoad(const std::string& seed, std::vector<std::string> tags);
    ~SpreadLoad() { stop(); }
    SpreadLoad(const SpreadLoad&) = delete;
    SpreadLoad& operator=(const SpreadLoad&) = delete;
    void stop();
    // Waits until at least n more rounds have gone through.
    bool advance(int64_t n);
    int64_t redirects() const { return writer_.moved() + writer_.asked(); }
    // Read once stopped.
    const std::map<std::string, int64_t>& incrs() const { return writer_.incrs(); }

    static constexpr int kCounters = 2, kStrings = 4;
    static std::string counterKey(const std::string& tag, int j);
    static std::string stringKey(const std::string& tag, int j);

  private:
    void run();

    std::vector<std::string> tags_;
    ClusterWriter writer_;
    std::atomic<bool> stop_{false};
    std::atomic<int64_t> rounds_{0};
    std::thread thread_;
};
