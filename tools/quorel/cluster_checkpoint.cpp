/*
 * Gathers the checkpoints that a target cluster keeps per hash slot for one source. The slots are
 * first grouped by the master that owns them, then each master is asked in turn over its own
 * connection, and the answers land in one vector indexed by slot number. The first failure ends
 * the whole read, so a caller gets either the full result or an error.
 */
#include "cluster_checkpoint.h"

#include <algorithm>

#include "escape.h"
#include "resp_conn.h"

namespace {

// GETs pipelined at once: the replies stay small however many slots a master serves.
constexpr size_t kChunk = 1024;

Error readFrom(const std::string& addr, const std::vector<int>& slots, const std::string& auth,
               std::string_view source, std::vector<std::optional<Checkpoint>>& out) {
    auto conn = RespConn::open(addr, "target", {auth, 5000, 10});
    if (!conn.ok()) return conn.err;
    // Before the first GET, since a client of an earlier run that still copies could move a
    // checkpoint after it was read here.
    endCopyingClients(conn.value, source);
    // Replies come back in the order of the GETs, so both inner loops walk the same range: 5000
    // slots go as four chunks of 1024 and one of 904.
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
            // A missing key has no bulk reply; its slot stays nullopt.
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
                                                                   const std::string& auth,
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
