/*
 * Turns the text of a CLUSTER NODES answer into node records, and those into one shard's view of
 * its hash slots. parseClusterNodes cuts the text into lines and fields and leaves the slot fields
 * to parseSlots and parseMove; one malformed line fails the whole answer. shardMoves works on that
 * list: it finds the line flagged myself, derives the shard's master from it, and takes slots and
 * moves from the master's line alone.
 */
#include "source/cluster_nodes.h"

#include <algorithm>

#include "escape.h"
#include "host_port.h"
#include "numbers.h"
#include "text.h"
#include "wire/hash_slot.h"

namespace {

// "ip:port@cport[,hostname]"; a node that does not know its own host lists ":port".
std::string nodeAddr(std::string_view field, std::string_view askedAddr) {
    std::string_view a = field.substr(0, field.find('@'));
    if (!a.empty() && a[0] == ':') {
        auto asked = splitHostPort(std::string(askedAddr));
        if (asked.ok()) return asked.value.host + std::string(a);
    }
    return std::string(a);
}

Result<int> slotNumber(std::string_view text) {
    auto n = parseInt(std::string(text), 0, kClusterSlots - 1);
    return {static_cast<int>(n.value), n.err};
}

// "[a->-id]" or "[a-<-id]".
bool parseMove(std::string_view f, ClusterNode& n) {
    if (f.size() < 6 || f.back() != ']') return false;
    std::string_view inner = f.substr(1, f.size() - 2);
    const size_t to = inner.find("->-"), from = inner.find("-<-");
    // Both markers are three characters long, so the node id starts at at + 3: "[77->-ab12]" gives
    // slot 77 and id ab12, filed under migrating.
    const size_t at = to != std::string_view::npos ? to : from;
    if (at == std::string_view::npos) return false;
    auto slot = slotNumber(inner.substr(0, at));
    if (!slot.ok()) return false;
    std::string other(inner.substr(at + 3));
    if (other.empty()) return false;
    (to != std::string_view::npos ? n.migrating : n.importing).emplace_back(slot.value, other);
    return true;
}

// Slot fields are "a-b" or "a", or a move in brackets.
bool parseSlots(const std::vector<std::string>& fields, ClusterNode& n) {
    // Id, address, flags, master, ping, pong, epoch and link state fill fields 0 to 7; a node
    // without slots ends there and the loop does not run.
    for (size_t i = 8; i < fields.size(); ++i) {
        const std::string& f = fields[i];
        if (f.empty()) continue;
        if (f[0] == '[') {
            if (!parseMove(f, n)) return false;
            continue;
        }
        size_t dash = f.find('-');
        auto lo = slotNumber(std::string_view(f).substr(0, dash));
        // Without a dash the whole field is the slot, so "5461" becomes the pair (5461, 5461).
        // Both ends are inclusive and below kClusterSlots, which shardMoves relies on when it
        // indexes by them.
        auto hi = dash == std::string::npos ? lo : slotNumber(std::string_view(f).substr(dash + 1));
        if (!lo.ok() || !hi.ok() || hi.value < lo.value) return false;
        n.slots.emplace_back(lo.value, hi.value);
    }
    return true;
}

}  // namespace

bool ClusterNode::hasFlag(std::string_view f) const {
    return std::find(flags.begin(), flags.end(), f) != flags.end();
}

Result<std::vector<ClusterNode>> parseClusterNodes(std::string_view text,
                                                   std::string_view askedAddr) {
    std::vector<ClusterNode> out;
    for (const auto& line : splitAll(std::string(text), '\n')) {
        std::vector<std::string> f;
        for (auto& w : splitAll(line, ' ')) {
            if (!w.empty() && w != "\r") f.push_back(std::move(w));
        }
        if (f.empty()) continue;
        if (f.size() < 8) {
            return {{},
                    Error{"CLUSTER NODES line with too few fields: \"" + printable(line) + "\""}};
        }
        ClusterNode n;
        n.id = f[0];
        n.addr = nodeAddr(f[1], askedAddr);
        n.flags = splitAll(f[2], ',');
        n.masterId = f[3];
        if (!parseSlots(f, n)) {
            return {{}, Error{"CLUSTER NODES line with a bad slot: \"" + printable(line) + "\""}};
        }
        out.push_back(std::move(n));
    }
    return {std::move(out), {}};
}

Result<ShardMoves> shardMoves(std::string_view text, std::string_view askedAddr) {
    auto nodes = parseClusterNodes(text, askedAddr);
    if (!nodes.ok()) return {{}, nodes.err};
    const ClusterNode* self = nullptr;
    for (const ClusterNode& n : nodes.value)
        if (n.hasFlag("myself")) self = &n;
    if (!self) return {{}, Error{"CLUSTER NODES names no node as myself"}};
    ShardMoves m;
    m.selfIsMaster = self->hasFlag("master");
    m.masterId = m.selfIsMaster ? self->id : self->masterId;
    m.slots.assign(kClusterSlots, false);
    for (const ClusterNode& n : nodes.value) {
        // Recorded before the master check, so nodes of other shards are in the map too and the
        // ids in migrating and importing can be looked up.
        m.addrOf[n.id] = n.addr;
        if (n.id != m.masterId) continue;
        for (auto [lo, hi] : n.slots)
            for (int s = lo; s <= hi; ++s) m.slots[static_cast<size_t>(s)] = true;
        for (const auto& [s, other] : n.migrating) m.migrating[s] = other;
        for (const auto& [s, other] : n.importing) m.importing[s] = other;
    }
    return {std::move(m), {}};
}
