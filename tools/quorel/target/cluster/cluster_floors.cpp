// A cluster target's checkpoints as the copy writes them: a full copy marked as under way, the
// checkpoints of an earlier stream cleared, each master's floor at the stream's start and then
// every so often where its commands are answered, the mark taken off last.

#include <thread>

#include "keys/own_keys.h"
#include "resp.h"
#include "target/cluster/cluster_checkpoint.h"
#include "target/cluster/cluster_target.h"
#include "wire/hash_slot.h"

Error ClusterTarget::hsetOnOwner(int slot, std::string_view field, const std::string& value,
                                 Pending::Kind kind, int64_t heldThrough) {
    std::string cmd = encodeCommand({"HSET", slotCheckpointKey(o_.source, slot), field, value});
    Pending p{kind, "HSET checkpoint"};
    p.heldThrough = heldThrough;
    return ownerOf(slot).conn->send(cmd, std::move(p));
}

// On a reply thread: what the copy holds for good is the lowest of the floors answered.
void ClusterTarget::noteHeld(const std::string& addr, int64_t offset) {
    std::lock_guard lock(heldMu_);
    int64_t& was = heldOf_[addr];
    was = std::max(was, offset);
    int64_t low = INT64_MAX;
    for (const std::string& m : anchored_) {
        auto it = heldOf_.find(m);
        low = std::min(low, it == heldOf_.end() ? -1 : it->second);
    }
    if (!anchored_.empty()) raiseHeld(low);
}

void ClusterTarget::setAnchored(std::set<std::string> masters) {
    std::lock_guard lock(heldMu_);
    anchored_ = std::move(masters);
}

void ClusterTarget::raiseHeld(int64_t offset) {
    int64_t was = heldThrough_.load();
    while (offset > was && !heldThrough_.compare_exchange_weak(was, offset)) {
    }
}

// While hurried, the source's quiet moments bring every floor to where the stream stands.
Error ClusterTarget::idle() {
    if (Error e = flush()) return e;
    if (!hurry_.load() || inTx_ || replId_.empty()) return {};
    if (Error e = drain()) return e;
    nextFloor_ = {};
    if (Error e = writeFloors({replId_, streamEnd_, streamEnd_, streamDb_})) return e;
    for (Master* m : byMaster_)
        if (Error e = m->conn->flush()) return e;
    return {};
}

// Marked first, so a new run knows the target holds part of a copy; then every checkpoint of an
// earlier stream goes, which this copy replaces.
Error ClusterTarget::beginSnapshot() {
    applied_.clear();
    if (Error e = hsetOnOwner(homeSlot(o_.shardSlots), kStateField, std::string(kCopyingState),
                              Pending::Kind::Internal))
        return e;
    if (Error e = drain()) return e;
    if (Error e = clearSlotKeys()) return e;
    return drain();
}

Error ClusterTarget::clearSlotKeys() {
    const int home = homeSlot(o_.shardSlots);
    for (int s = 0; s < kClusterSlots; ++s) {
        std::string cmd =
            s == home
                ? encodeCommand({"HDEL", slotCheckpointKey(o_.source, s), kPosField, kFloorField})
                : encodeCommand({"UNLINK", slotCheckpointKey(o_.source, s)});
        if (Error e = ownerOf(s).conn->send(cmd, {Pending::Kind::Internal, "UNLINK checkpoint"}))
            return e;
    }
    return {};
}

// The stream's start in every master's floor, the mark of a copy under way taken off last.
Error ClusterTarget::endSnapshot(const StreamStart& start) {
    if (Error e = drain()) return e;
    if (start.replId.empty()) return {};
    replId_ = start.replId;
    streamEnd_ = start.offset;
    streamDb_ = 0;
    if (Error e = writeBaseFloors(start)) return e;
    if (Error e = drain()) return e;
    std::string cmd =
        encodeCommand({"HDEL", slotCheckpointKey(o_.source, homeSlot(o_.shardSlots)), kStateField});
    if (Error e =
            ownerOf(homeSlot(o_.shardSlots)).conn->send(cmd, {Pending::Kind::Internal, "HDEL"}))
        return e;
    return drain();
}

Error ClusterTarget::writeBaseFloors(const StreamStart& start) {
    std::set<std::string> anchored;
    for (size_t m = 0; m < masters(); ++m) {
        const int anchor = anchorSlot(map_, m, cover_);
        if (anchor < 0) continue;
        anchored.insert(map_.masters()[m]);
        Floor f;
        f.at = Checkpoint{false, start.replId, start.offset, 0};
        f.slots = coverOf(map_, m, cover_);
        if (Error e = hsetOnOwner(anchor, kFloorField, formatFloor(f), Pending::Kind::Internal,
                                  start.offset))
            return e;
        byMaster_[m]->floorSent = start.offset;
    }
    setAnchored(std::move(anchored));
    return {};
}

// The source's keep-alive on a quiet stream: once what the masters were sent is answered, every
// floor goes to where the stream stands, however soon after the last, so that the checkpoints
// reach the source's offset while it writes nothing (a cut-over waits for that).
Error ClusterTarget::settleFloors(const StreamPlace& at) {
    for (Master* m : byMaster_)
        if (Error e = m->conn->drain()) return e;
    if (Error e = collect()) return e;
    nextFloor_ = {};
    return writeFloors(at);
}

// Each master's floor: the stream up to the oldest command of its slots not answered yet, or
// up to where it stands when none is open; written behind what the master was sent.
Error ClusterTarget::writeFloors(const StreamPlace& at) {
    if (at.replId.empty() || inTx_ || Clock::now() < nextFloor_) return {};
    nextFloor_ = Clock::now() + (hurry_.load() ? kFloorHurried : kFloorEvery);
    std::vector<int64_t> low(masters(), streamEnd_);
    std::vector<int64_t> lowDb(masters(), streamDb_);
    for (int s = 0; s < kClusterSlots; ++s) {
        if (!cover_.empty() && !cover_[static_cast<size_t>(s)]) continue;
        const Slot& slot = slots_[static_cast<size_t>(s)];
        int64_t open = -1, db = 0;
        if (slot.inFlight != 0) {
            open = slot.inFlightStart, db = slot.inFlightDb;
        } else if (!slot.held.empty() && slot.held.front().unit().start >= 0) {
            open = slot.held.front().unit().start, db = slot.held.front().unit().db;
        } else if (!slot.queue.empty()) {
            open = slot.queue.front().start, db = slot.queue.front().db;
        }
        const size_t m = static_cast<size_t>(map_.ownerIndex(s));
        if (open >= 0 && open < low[m]) low[m] = open, lowDb[m] = db;
    }
    std::set<std::string> anchored;
    for (size_t m = 0; m < masters(); ++m) {
        const int anchor = anchorSlot(map_, m, cover_);
        if (anchor < 0) continue;
        anchored.insert(map_.masters()[m]);
        if (low[m] <= byMaster_[m]->floorSent) continue;
        Floor f;
        f.at = Checkpoint{false, at.replId, low[m], lowDb[m]};
        f.slots = coverOf(map_, m, cover_);
        if (Error e =
                hsetOnOwner(anchor, kFloorField, formatFloor(f), Pending::Kind::Floor, low[m]))
            return e;
        byMaster_[m]->floorSent = low[m];
    }
    setAnchored(std::move(anchored));
    return {};
}
