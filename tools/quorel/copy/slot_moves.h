#pragma once

#include <atomic>
#include <bitset>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cli/access.h"
#include "copy/write_gate.h"
#include "result.h"
#include "source/node_probe.h"
#include "source/replica.h"
#include "status/stats.h"
#include "target/move_store.h"
#include "target/target_writer.h"
#include "wire/hash_slot.h"

// The copies of a cluster's shards keep each other informed through a record each on the
// target: how far it has written its stream for good, and which slots it may still write. A
// copy that gets a key moved from another shard waits until the key has left the giving master
// and the giving copy has passed that master's offset: the giving copy's last command on the
// key (the move's DEL among them) is then on the target, and nothing of it can come later.
// A slot that has left the shard leaves the record once the copy has passed its departure.
class SlotMoves : public WriteGate {
  public:
    struct Options {
        std::string shardId;  // the node id of the source's master: the record's field
        std::string source;   // where the copy reads the source, for the others to ask
        PeerAccess sourceAccess;
        std::string target;
        PeerAccess targetAccess;
        std::vector<bool> slots;            // the shard's slots at start
        int64_t giveUpMs = 10 * 60 * 1000;  // a giving copy that makes no progress this long
    };
    // Writes this copy's record as starting, before the source is asked for a snapshot, and
    // reads the others'.
    static Result<std::unique_ptr<SlotMoves>> open(Options o, TargetWriter& writer, Stats& stats);
    ~SlotMoves() override;

    // The copy reads the snapshot the source took at start.
    void copying(const StreamStart& start);
    // The copy applies the stream of history replId; heldThrough() says how far.
    void streaming(const std::string& replId);
    void admit(int slot, const std::vector<std::string_view>& keys, bool movedIn) override;

  private:
    using Clock = std::chrono::steady_clock;
    struct Giver {
        std::string id;
        std::string addr;
    };

    SlotMoves(Options o, TargetWriter& writer, Stats& stats);
    // The shard as the node the copy reads sees it, with the slots on the move as its master
    // lists them (node(addr) asks another node): a replica lists none.
    static Result<std::pair<ShardMoves, NodeOffset>> askShard(
        NodeProbe& own, const std::function<NodeProbe&(const std::string&)>& node);
    void run(std::stop_token stop);
    [[nodiscard]] Error publish();
    void refreshOthers(MoveStore& store);
    void watchShard();
    void takeView(const ShardMoves& view, int64_t offset);
    void settleLeaving(int64_t held);

    // slot_moves_wait.cpp: the copy thread's side.
    void noteWrite(int slot);
    void takeForeign();
    bool givesAway(int slot);
    void refreshView();
    std::vector<Giver> giversOf(int slot, bool movedIn);
    bool waitFor(const Giver& g, int slot, const std::vector<std::string>& keys);
    bool keysLeft(const Giver& g, int slot, const std::vector<std::string>& keys, KeysOnNode& at);
    bool copyPassed(const Giver& g, int slot, const NodeOffset& at);
    NodeProbe& probeFor(const std::string& addr);
    bool overdue(Clock::time_point since) const;

    Options o_;
    TargetWriter& writer_;
    Stats& stats_;
    MoveStore store_;      // the record's own thread
    MoveStore waitStore_;  // the copy thread
    NodeProbe ownNode_;
    std::optional<NodeProbe> masterNode_;  // the record's thread: a replica source's master
    std::string published_;                // the record as last written

    std::mutex mu_;  // what both threads share, below
    MoveRecord mine_;
    std::map<std::string, MoveRecord> others_;
    // The source's view of its shard: the slots its master serves, those on their way out (to
    // the id of the master they go to) and in (from), and when it was asked.
    std::vector<bool> served_;
    std::map<int, std::string> migrating_;
    std::map<int, std::string> importingFrom_;
    Clock::time_point viewAt_{};
    std::map<std::string, std::string> addrOf_;  // node id to address
    std::map<int, int64_t> leaving_;             // slot gone from the shard: the offset then
    bool ownMoves_ = false;
    std::atomic<uint64_t> othersVersion_{1};
    std::atomic<int> waiting_{0};

    // The copy thread's alone.
    std::bitset<kClusterSlots> foreign_;  // slots another copy's record names
    uint64_t foreignSeen_ = 0;
    std::bitset<kClusterSlots> written_;  // slots this copy's record names
    std::bitset<kClusterSlots> drained_;  // slots whose giver kept no key and was passed
    std::bitset<kClusterSlots> started_;  // the shard's slots when the copy began
    std::set<std::string> givenUp_;
    std::map<std::string, NodeProbe> probes_;

    std::jthread thread_;  // last: stopped before the rest goes
};
