#include "target/cluster/cluster_checkpoint.h"

#include <algorithm>

#include "escape.h"
#include "resp.h"
#include "target/cluster/cluster_target.h"
#include "target/own_clients.h"
#include "wire/resp_conn.h"

namespace {

// The SET of one slot's checkpoint, as a unit of its own.
std::shared_ptr<ResendUnit> setAlone(int slot, std::string set) {
    auto u = std::make_shared<ResendUnit>();
    u->parts.push_back({slot, std::move(set)});
    return u;
}

// GETs pipelined at once: the replies stay small however many slots a master serves.
constexpr size_t kChunk = 1024;

Error readFrom(const std::string& addr, const std::vector<int>& slots, const PeerAccess& auth,
               std::string_view source, std::vector<std::optional<Checkpoint>>& out) {
    auto conn = RespConn::open(addr, "target", {auth, 5000, 10});
    if (!conn.ok()) return conn.err;
    endCopyingClients(conn.value, source);
    for (size_t from = 0; from < slots.size(); from += kChunk) {
        const size_t to = std::min(slots.size(), from + kChunk);
        for (size_t i = from; i < to; ++i)
            conn.value.append({"GET", slotCheckpointKey(source, slots[i])});
        if (Error e = conn.value.flush()) return e;
        for (size_t i = from; i < to; ++i) {
            Reply r;
            if (Error e = conn.value.read(r)) return e;
            if (r.isError()) {
                std::string msg = conn.value.name();
                msg += ": reading the checkpoint of slot ";
                msg += std::to_string(slots[i]);
                msg += ": ";
                msg += printable(r.str);
                return Error{std::move(msg)};
            }
            if (r.type != Reply::Type::Bulk) continue;
            auto c = parseCheckpoint(r.str);
            if (!c.ok()) {
                std::string msg = conn.value.name();
                msg += ", slot ";
                msg += std::to_string(slots[i]);
                msg += ": ";
                msg += c.err.msg;
                return Error{std::move(msg)};
            }
            out[static_cast<size_t>(slots[i])] = c.value;
        }
    }
    return {};
}

}  // namespace

Result<std::vector<std::optional<Checkpoint>>> readSlotCheckpoints(const SlotMap& map,
                                                                   const PeerAccess& auth,
                                                                   std::string_view source) {
    std::vector<std::optional<Checkpoint>> found(kClusterSlots);
    std::vector<std::vector<int>> bySlotOwner(map.masters().size());
    for (int s = 0; s < kClusterSlots; ++s) {
        int m = map.ownerIndex(s);
        if (m >= 0) bySlotOwner[static_cast<size_t>(m)].push_back(s);
    }
    for (size_t m = 0; m < bySlotOwner.size(); ++m) {
        if (Error e = readFrom(map.masters()[m], bySlotOwner[m], auth, source, found))
            return {{}, e};
    }
    return {std::move(found), {}};
}

ClusterResume planClusterResume(const std::vector<std::optional<Checkpoint>>& slots) {
    ClusterResume plan;
    size_t missing = 0, copying = 0;
    std::optional<size_t> lowest;
    for (size_t s = 0; s < slots.size(); ++s) {
        if (!slots[s]) {
            ++missing;
            continue;
        }
        if (slots[s]->snapshot) ++copying;
        if (!lowest || slots[s]->offset < slots[*lowest]->offset) lowest = s;
    }
    if (missing == slots.size()) return plan;
    plan.kind = ClusterResume::Kind::CopyAgain;
    if (copying > 0) {
        plan.why = "holds a full copy an earlier run began and did not finish";
        return plan;
    }
    if (missing > 0) {
        plan.why = std::to_string(missing) + " hash slots have no checkpoint";
        return plan;
    }
    for (const auto& c : slots) {
        if (c->replId != slots[0]->replId) {
            plan.why = "its slots hold checkpoints of different replication histories";
            return plan;
        }
    }
    plan.kind = ClusterResume::Kind::Continue;
    plan.at = *slots[*lowest];
    for (const auto& c : slots) plan.applied.push_back(c->offset);
    return plan;
}

// A unit of the stream for slot, ending with the slot's checkpoint when one is kept; nullptr
// when the slot's checkpoint of an earlier run shows the target holds it already.
std::shared_ptr<ResendUnit> ClusterTarget::streamUnit(int slot, std::vector<ResendUnit::Part> parts,
                                                      bool transaction) {
    if (!applied_.empty() && ckpt_.offset <= applied_[static_cast<size_t>(slot)]) {
        stats_.commandsAlreadyApplied.fetch_add(parts.size(), std::memory_order_relaxed);
        return nullptr;
    }
    auto u = std::make_shared<ResendUnit>();
    u->parts = std::move(parts);
    u->transaction = transaction;
    if (!ckpt_.replId.empty() && !o_.source.empty()) {
        u->transaction = true;
        u->checkpoint =
            encodeCommand({"SET", slotCheckpointKey(o_.source, slot), formatCheckpoint(ckpt_)});
        u->end = ckpt_.offset;
        u->replId = ckpt_.replId;
    }
    return u;
}

Error ClusterTarget::refreshCheckpoints() {
    if (ckpt_.replId.empty() || o_.source.empty()) return {};
    const std::string value = formatCheckpoint(ckpt_);
    for (int s = 0; s < kClusterSlots; ++s) {
        if (!applied_.empty() && applied_[static_cast<size_t>(s)] >= ckpt_.offset) continue;
        auto u = std::make_shared<ResendUnit>();
        u->parts.push_back({s, encodeCommand({"SET", slotCheckpointKey(o_.source, s), value})});
        u->end = ckpt_.offset;
        u->replId = ckpt_.replId;
        if (Error e = submit(std::move(u), Pending::Kind::Internal, "SET checkpoint")) return e;
    }
    return {};
}

// Slot 0's mark is what a new run reads first; the base checkpoints overwrite it last.
Error ClusterTarget::markSnapshot() {
    Checkpoint copying;
    copying.snapshot = true;
    std::string set =
        encodeCommand({"SET", slotCheckpointKey(o_.source, 0), formatCheckpoint(copying)});
    if (Error e = submit(setAlone(0, std::move(set)), Pending::Kind::Internal, "SET checkpoint"))
        return e;
    return drain();
}

Error ClusterTarget::writeBaseCheckpoints(const Checkpoint& c) {
    const std::string value = formatCheckpoint(c);
    if (Error e = drain()) return e;
    for (int s = 1; s < kClusterSlots; ++s) {
        std::string set = encodeCommand({"SET", slotCheckpointKey(o_.source, s), value});
        if (Error e =
                submit(setAlone(s, std::move(set)), Pending::Kind::Internal, "SET checkpoint"))
            return e;
    }
    if (Error e = drain()) return e;
    std::string set = encodeCommand({"SET", slotCheckpointKey(o_.source, 0), value});
    if (Error e = submit(setAlone(0, std::move(set)), Pending::Kind::Internal, "SET checkpoint"))
        return e;
    return drain();
}

// True when the slot's checkpoint on its owner shows that a unit a lost connection left
// unanswered was applied all the same.
bool ClusterTarget::alreadyHeld(const ResendUnit& u) {
    if (u.end < 0) return false;
    const int slot = u.parts[0].slot;
    const std::string* owner = map_.ownerOf(slot);
    if (!owner) return false;
    const std::string addr = *owner;
    auto conn = side(addr);
    if (!conn.ok()) return false;
    auto r = conn.value->call({"GET", slotCheckpointKey(o_.source, slot)});
    if (!r.ok()) {
        side_.erase(addr);
        return false;
    }
    if (r.value.type != Reply::Type::Bulk) return false;
    auto at = parseCheckpoint(r.value.str);
    return at.ok() && !at.value.snapshot && at.value.replId == u.replId && at.value.offset >= u.end;
}
