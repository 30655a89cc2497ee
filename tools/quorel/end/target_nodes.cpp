/*
 * Holds one connection per target master and routes keys to them. open asks the first server
 * whether it is a cluster node: if not, that connection is the only one kept, else each master in
 * the slot map gets its own. connFor and copies work on that list afterwards.
 */
#include "end/target_nodes.h"

#include "escape.h"
#include "wire/hash_slot.h"

Result<std::unique_ptr<TargetNodes>> TargetNodes::open(const std::string& addr,
                                                       const PeerAccess& access) {
    std::unique_ptr<TargetNodes> t(new TargetNodes());
    t->access_ = access;
    const RespConn::Options opts{access, 5000, 30};
    auto seed = RespConn::open(addr, "target", opts);
    if (!seed.ok()) return {nullptr, seed.err};
    auto cluster = isClusterNode(seed.value);
    if (!cluster.ok()) return {nullptr, cluster.err};
    t->cluster_ = cluster.value;
    if (!t->cluster_) {
        t->conns_.push_back(std::move(seed.value));
        return {std::move(t), {}};
    }
    auto map = readSlotMap(seed.value);
    if (!map.ok()) return {nullptr, map.err};
    // connFor indexes by a slot's owner without a check, so a map with gaps is refused here.
    if (int n = map.value.unserved(); n > 0)
        return {nullptr, Error{"target cluster " + printable(addr) + ": " + std::to_string(n) +
                               " of 16384 hash slots are served by no master"}};
    t->map_ = std::move(map.value);
    // Connections are stored in the order of masters(), because connFor uses ownerIndex as an
    // index into conns_.
    for (const std::string& m : t->map_.masters()) {
        auto c = RespConn::open(m, "target", opts);
        if (!c.ok()) return {nullptr, c.err};
        t->conns_.push_back(std::move(c.value));
    }
    return {std::move(t), {}};
}

RespConn& TargetNodes::connFor(std::string_view key) {
    if (!cluster_) return conns_.front();
    return conns_[static_cast<size_t>(map_.ownerIndex(keyHashSlot(key)))];
}

// One master that fails to answer fails the whole list, since a partial one could hide a copy.
Result<std::vector<CopyOnTarget>> TargetNodes::copies() {
    std::vector<CopyOnTarget> out;
    for (RespConn& c : conns_) {
        auto list = c.call({"CLIENT", "LIST", "TYPE", "normal"});
        if (!list.ok()) return {{}, list.err};
        if (list.value.type != Reply::Type::Bulk)
            return {{}, Error{c.name() + ": unexpected answer to CLIENT LIST"}};
        for (CopyingClient& client : listCopyingClients(list.value.str))
            out.push_back({c.addr(), std::move(client)});
    }
    return {std::move(out), {}};
}

std::string describeCopies(const std::vector<CopyOnTarget>& copies, size_t max) {
    std::string text;
    // With seven copies and a max of 5, five are named and " and 2 more" follows.
    for (size_t i = 0; i < copies.size() && i < max; ++i) {
        if (i > 0) text += ", ";
        text += printable(copies[i].client.name) + " on " + printable(copies[i].master);
    }
    if (copies.size() > max) text += " and " + std::to_string(copies.size() - max) + " more";
    return text;
}
