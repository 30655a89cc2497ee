/*
 * Collects the per-slot checkpoint records of a cluster target and works out which of a shard's
 * slots a given master serves. readSlotRecords groups the slots by owner, readFrom pipelines the
 * reads over one connection per master, and takeRecord folds each answer into a single
 * ClusterFind. Masters are read one after another, and the first error ends the search without a
 * result. The remaining functions consult only the slot map and the shard's flags.
 */
#include "target/cluster/cluster_checkpoint.h"

#include <algorithm>

#include "escape.h"
#include "keys/own_keys.h"
#include "resp.h"
#include "target/connection_setup.h"
#include "wire/resp_conn.h"

namespace {

// GETs pipelined at once: the replies stay small however many slots a master serves.
constexpr size_t kChunk = 1024;

bool inShard(const std::vector<bool>& shardSlots, int s) {
    // An empty vector stands for every slot and has to be tested first, since it has no element to
    // index.
    return shardSlots.empty() || shardSlots[static_cast<size_t>(s)];
}

// One slot's HMGET answer: its position, floor and state, each absent or a string.
Error takeRecord(const Reply& r, int slot, ClusterFind& out) {
    if (r.isError()) {
        // A plain string where a hash belongs: a checkpoint an earlier release wrote.
        if (r.str.rfind("WRONGTYPE", 0) == 0) {
            out.earlierForm = out.any = true;
            return {};
        }
        return Error{
            "reading the checkpoint of slot " + std::to_string(slot) + ": " + printable(r.str),
            ErrorKind::Refused};
    }
    // HMGET answers with one element per field asked for, in the order asked; the three indexes
    // below must match the field order in readFrom.
    if (r.type != Reply::Type::Array || r.elements.size() != 3)
        return Error{"slot " + std::to_string(slot) + ": unexpected answer to HMGET",
                     ErrorKind::Protocol};
    SlotRecord& rec = out.slots[static_cast<size_t>(slot)];
    const Reply& pos = r.elements[0];
    const Reply& floor = r.elements[1];
    const Reply& state = r.elements[2];
    if (pos.type == Reply::Type::Bulk) {
        auto c = parseCheckpoint(pos.str);
        if (!c.ok()) return c.err.within("slot " + std::to_string(slot));
        rec.pos = c.value;
        out.any = true;
    }
    if (floor.type == Reply::Type::Bulk) {
        auto f = parseFloor(floor.str);
        if (!f.ok()) return f.err.within("slot " + std::to_string(slot));
        rec.floor = std::move(f.value);
        out.any = true;
    }
    // Any state string shows that a record exists, but only kCopyingState reports an unfinished
    // copy.
    if (state.type == Reply::Type::Bulk) {
        out.any = true;
        if (state.str == kCopyingState) out.copying = true;
    }
    return {};
}

Error readFrom(const std::string& addr, const std::vector<int>& slots, const PeerAccess& auth,
               std::string_view source, int timeoutSec, ClusterFind& out) {
    auto conn = RespConn::open(addr, "target", targetCallOptions(auth, timeoutSec));
    if (!conn.ok()) return conn.err;
    // Each batch is answered in full before the next is sent, which bounds the replies
    // outstanding. 2500 slots go as 1024, 1024 and 452.
    for (size_t from = 0; from < slots.size(); from += kChunk) {
        const size_t to = std::min(slots.size(), from + kChunk);
        for (size_t i = from; i < to; ++i)
            conn.value.append({"HMGET", slotCheckpointKey(source, slots[i]), kPosField, kFloorField,
                               kStateField});
        if (Error e = conn.value.flush()) return e;
        // Replies come back in the order of the commands, so walking the same indexes again pairs
        // each one with its slot.
        for (size_t i = from; i < to; ++i) {
            Reply r;
            if (Error e = conn.value.read(r)) return e;
            if (Error e = takeRecord(r, slots[i], out)) return e.within(conn.value.name());
        }
    }
    return {};
}

}  // namespace

Result<ClusterFind> readSlotRecords(const SlotMap& map, const std::vector<bool>& shardSlots,
                                    const PeerAccess& auth, std::string_view source,
                                    int timeoutSec) {
    ClusterFind found;
    std::vector<std::vector<int>> bySlotOwner(map.masters().size());
    for (int s = 0; s < kClusterSlots; ++s) {
        int m = map.ownerIndex(s);
        // A slot with a negative owner index is asked of nobody, so its record keeps its default.
        if (m >= 0 && inShard(shardSlots, s)) bySlotOwner[static_cast<size_t>(m)].push_back(s);
    }
    for (size_t m = 0; m < bySlotOwner.size(); ++m) {
        if (bySlotOwner[m].empty()) continue;
        // found is shared by all the masters, so its flags end up set if a single slot anywhere
        // sets them.
        if (Error e = readFrom(map.masters()[m], bySlotOwner[m], auth, source, timeoutSec, found))
            return {{}, e};
    }
    return {std::move(found), {}};
}

// Scans upward, so the first match is the lowest: a master with 0-5460 and a shard with 5000-9000
// give 5000. It returns -1 exactly when coverOf would set no flag for the same arguments.
int anchorSlot(const SlotMap& map, size_t master, const std::vector<bool>& shardSlots) {
    for (int s = 0; s < kClusterSlots; ++s)
        if (map.ownerIndex(s) == static_cast<int>(master) && inShard(shardSlots, s)) return s;
    return -1;
}

int homeSlot(const std::vector<bool>& shardSlots) {
    for (int s = 0; s < kClusterSlots; ++s)
        if (inShard(shardSlots, s)) return s;
    // Reached only when shardSlots is filled but has no flag set; an empty vector already returned
    // 0 from the loop.
    return 0;
}

std::vector<bool> coverOf(const SlotMap& map, size_t master, const std::vector<bool>& shardSlots) {
    // Full length even when shardSlots is empty, so the result can be indexed by any slot and
    // passed to formatSlotRanges.
    std::vector<bool> cover(kClusterSlots, false);
    for (int s = 0; s < kClusterSlots; ++s)
        cover[static_cast<size_t>(s)] =
            map.ownerIndex(s) == static_cast<int>(master) && inShard(shardSlots, s);
    return cover;
}
