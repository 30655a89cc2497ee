/*
 * Picks the connection on which a key is read from the target, and chases redirects when a cluster
 * moves slots. Pipelined connections live in one pool and redirected reads use another, so a retry
 * never mixes with replies still outstanding. Both pools are keyed by address and keep their
 * connections when the slot map is replaced; only the index from master to connection is rebuilt.
 */
#include "verify/target_router.h"

#include "escape.h"
#include "host_port.h"
#include "wire/hash_slot.h"

namespace {

// A redirect that keeps being answered with another redirect is a cluster in flux.
constexpr int kMaxHops = 5;

}  // namespace

Result<std::unique_ptr<TargetRouter>> TargetRouter::open(const std::string& addr,
                                                         const RespConn::Options& opts) {
    std::unique_ptr<TargetRouter> t(new TargetRouter());
    t->addr_ = addr;
    t->opts_ = opts;
    auto seed = t->connect(t->pipes_, addr);
    if (!seed.ok()) return {nullptr, seed.err};
    auto cluster = isClusterNode(*seed.value);
    if (!cluster.ok()) return {nullptr, cluster.err};
    t->cluster_ = cluster.value;
    // A standalone target needs this one connection only: nothing redirects there.
    if (!t->cluster_) {
        t->single_ = seed.value;
        return {std::move(t), {}};
    }
    // Before anything is pipelined the seed answers questions too; then, if it is a master,
    // it carries that master's reads.
    auto map = readSlotMap(*seed.value);
    if (!map.ok()) return {nullptr, map.err};
    if (Error e = t->useMap(std::move(map.value))) return {nullptr, e};
    return {std::move(t), {}};
}

Result<RespConn*> TargetRouter::connect(Pool& pool, const std::string& addr) {
    auto it = pool.find(addr);
    if (it != pool.end()) return {it->second.get(), {}};
    auto c = RespConn::open(addr, "target", opts_);
    if (!c.ok()) return {nullptr, c.err};
    // The pool holds each connection through a unique_ptr, so the raw pointers given out stay
    // valid as the map grows.
    RespConn* p =
        pool.emplace(addr, std::make_unique<RespConn>(std::move(c.value))).first->second.get();
    return {p, {}};
}

Error TargetRouter::useMap(SlotMap map) {
    // Checked before anything is assigned, so a map without masters leaves the current one in
    // force.
    if (map.masters().empty()) return Error{"target " + addr_ + ": the cluster serves no slot"};
    map_ = std::move(map);
    // The entries are indexes into the old list of masters and mean nothing for the new one.
    // connFor() fills them again, finding connections already open in the pool by address.
    byMaster_.assign(map_.masters().size(), nullptr);
    return {};
}

Error TargetRouter::select(int64_t db) {
    if (cluster_) return {};
    auto r = single_->call({"SELECT", std::to_string(db)});
    return r.err;
}

Result<RespConn*> TargetRouter::connFor(std::string_view key) {
    if (!cluster_) return {single_, {}};
    int slot = keyHashSlot(key);
    int i = map_.ownerIndex(slot);
    if (i < 0)
        return {nullptr,
                Error{"target " + addr_ + ": no master serves slot " + std::to_string(slot)}};
    // A reference, so that the connection opened below is remembered for later keys of the same
    // master.
    RespConn*& c = byMaster_[static_cast<size_t>(i)];
    if (!c) {
        auto p = connect(pipes_, map_.masters()[static_cast<size_t>(i)]);
        if (!p.ok()) return p;
        c = p.value;
    }
    return {c, {}};
}

Error TargetRouter::flush() {
    // Goes through the pool rather than byMaster_, which a new map clears, so queued commands are
    // written even if the current map no longer names that node.
    for (auto& [addr, c] : pipes_)
        if (c->pendingWrite())
            if (Error e = c->flush()) return e;
    return {};
}

// The redirect is taken by value because each further hop replaces it.
Error TargetRouter::follow(std::string_view key, Redirect r, Reply& dump, Reply& pttl) {
    for (int hop = 0; hop < kMaxHops; ++hop) {
        auto c = connect(side_, r.addr);
        if (!c.ok()) return c.err;
        RespConn& conn = *c.value;
        const bool ask = r.kind == Redirect::Kind::Ask;
        const std::string* owner = map_.ownerOf(r.slot);
        // Many replies in flight can carry the same MOVED. Once the first has refreshed the map,
        // the owner matches and the rest skip the reading. ASK leaves the map alone, since the
        // slot has not changed hands yet.
        if (!ask && (!owner || *owner != r.addr)) {
            // The slot has a new owner for good: later keys go there too.
            auto map = readSlotMap(conn);
            if (!map.ok()) return map.err;
            if (Error e = useMap(std::move(map.value))) return e;
        }
        Reply asking;
        // ASKING covers only the one command after it, so DUMP and PTTL each need their own.
        if (ask) conn.append({"ASKING"});
        conn.append({"DUMP", key});
        if (ask) conn.append({"ASKING"});
        conn.append({"PTTL", key});
        if (Error e = conn.flush()) return e;
        // Replies come in the order sent: ASKING, DUMP, ASKING, PTTL, or just DUMP and PTTL after
        // a MOVED. Both data replies are read before either is judged, so the connection has
        // nothing outstanding at the next hop.
        for (Reply* out : {&asking, &dump, &asking, &pttl}) {
            if (!ask && out == &asking) continue;
            if (Error e = conn.read(*out)) return e;
            if (out == &asking && asking.isError())
                return Error{conn.name() + ": ASKING refused: " + printable(asking.str)};
        }
        const Reply& err = dump.isError() ? dump : pttl;
        // One failed answer is enough to repeat both commands, so a result always has both parts
        // from the same node.
        if (!err.isError()) return {};
        auto host = splitHostPort(conn.addr());
        auto next = parseRedirect(err.str, host.ok() ? host.value.host : "");
        if (!next.ok())
            return Error{conn.name() + ": " + (dump.isError() ? "DUMP" : "PTTL") +
                             " refused: " + printable(err.str),
                         ErrorKind::Refused};
        r = std::move(next.value);
    }
    return Error{"target " + addr_ + ": a key of slot " + std::to_string(r.slot) +
                 " was still redirected after " + std::to_string(kMaxHops) + " hops"};
}
