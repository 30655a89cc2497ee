#include "source/source_session.h"

#include <algorithm>
#include <thread>

#include "escape.h"
#include "host_port.h"
#include "log.h"
#include "numbers.h"
#include "text.h"
#include "wire/resp_conn.h"
#include "wire/slot_map.h"

namespace {

using Clock = std::chrono::steady_clock;

struct NodeLine {
    std::string id;
    std::string addr;
    std::vector<std::string> flags;
    std::string masterId;
    std::vector<std::pair<int, int>> slots;
};

bool hasFlag(const NodeLine& n, std::string_view f) {
    return std::find(n.flags.begin(), n.flags.end(), f) != n.flags.end();
}

// "ip:port@cport[,hostname]"; a node that does not know its own host lists ":port".
std::string nodeAddr(std::string_view field, std::string_view askedAddr) {
    std::string_view a = field.substr(0, field.find('@'));
    if (!a.empty() && a[0] == ':') {
        auto asked = splitHostPort(std::string(askedAddr));
        if (asked.ok()) return asked.value.host + std::string(a);
    }
    return std::string(a);
}

// Slot fields are "a-b" or "a"; "[a->-id]" and "[a-<-id]" mark a slot on the move, which
// belongs to its old owner until the move ends.
bool parseSlots(const std::vector<std::string>& fields, NodeLine& n) {
    for (size_t i = 8; i < fields.size(); ++i) {
        const std::string& f = fields[i];
        if (f.empty() || f[0] == '[') continue;
        size_t dash = f.find('-');
        auto lo = parseInt(f.substr(0, dash), 0, kClusterSlots - 1);
        auto hi =
            dash == std::string::npos ? lo : parseInt(f.substr(dash + 1), 0, kClusterSlots - 1);
        if (!lo.ok() || !hi.ok() || hi.value < lo.value) return false;
        n.slots.emplace_back(static_cast<int>(lo.value), static_cast<int>(hi.value));
    }
    return true;
}

Result<std::vector<NodeLine>> parseNodes(std::string_view text, std::string_view askedAddr) {
    std::vector<NodeLine> out;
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
        NodeLine n{f[0], nodeAddr(f[1], askedAddr), splitAll(f[2], ','), f[3], {}};
        if (!parseSlots(f, n)) {
            return {{}, Error{"CLUSTER NODES line with a bad slot: \"" + printable(line) + "\""}};
        }
        out.push_back(std::move(n));
    }
    return {std::move(out), {}};
}

}  // namespace

Result<ClusterShard> parseClusterShard(std::string_view text, std::string_view askedAddr) {
    auto nodes = parseNodes(text, askedAddr);
    if (!nodes.ok()) return {{}, nodes.err};
    const NodeLine* self = nullptr;
    for (const auto& n : nodes.value) {
        if (hasFlag(n, "myself")) self = &n;
    }
    if (!self) return {{}, Error{"CLUSTER NODES names no node as myself"}};
    ClusterShard shard;
    shard.selfIsMaster = hasFlag(*self, "master");
    std::string_view masterId = shard.selfIsMaster ? std::string_view(self->id) : self->masterId;
    for (const auto& n : nodes.value) {
        if (&n != self) shard.others.push_back(n.addr);
        if (n.id != masterId) continue;
        for (auto [lo, hi] : n.slots) {
            if (shard.slot < 0 || lo < shard.slot) shard.slot = lo;
            if (shard.slots.empty()) shard.slots.assign(kClusterSlots, false);
            for (int s = lo; s <= hi; ++s) shard.slots[static_cast<size_t>(s)] = true;
        }
    }
    return {std::move(shard), {}};
}

Result<std::vector<ClusterMaster>> parseClusterMasters(std::string_view text,
                                                       std::string_view askedAddr) {
    auto nodes = parseNodes(text, askedAddr);
    if (!nodes.ok()) return {{}, nodes.err};
    std::vector<ClusterMaster> masters;
    for (const auto& n : nodes.value) {
        if (!hasFlag(n, "master") || n.slots.empty()) continue;
        ClusterMaster m{n.addr, std::vector<bool>(kClusterSlots, false), {}, hasFlag(n, "myself")};
        for (auto [lo, hi] : n.slots)
            for (int s = lo; s <= hi; ++s) m.slots[static_cast<size_t>(s)] = true;
        for (const auto& r : nodes.value)
            if (r.masterId == n.id) m.replicas.push_back(r.addr);
        masters.push_back(std::move(m));
    }
    return {std::move(masters), {}};
}

std::string masterServing(std::string_view text, int slot, std::string_view askedAddr) {
    auto nodes = parseNodes(text, askedAddr);
    if (!nodes.ok()) return "";
    for (const auto& n : nodes.value) {
        if (!hasFlag(n, "master") || hasFlag(n, "fail") || hasFlag(n, "fail?") ||
            hasFlag(n, "noaddr")) {
            continue;
        }
        for (auto [lo, hi] : n.slots) {
            if (slot >= lo && slot <= hi) return n.addr;
        }
    }
    return "";
}

SourceSession::SourceSession(const SyncOptions& opts, Stats& stats)
    : opts_(opts), stats_(stats), addr_(opts.from) {}

void SourceSession::learnCluster() {
    RespConn::Options o{sourceAccess(opts_), 5000, 10};
    // A source that cannot be reached is reported by the replication handshake right after.
    auto conn = RespConn::open(addr_, "source", o);
    if (!conn.ok()) return;
    auto isCluster = isClusterNode(conn.value);
    if (!isCluster.ok() || !isCluster.value) return;
    auto nodes = conn.value.call({"CLUSTER", "NODES"});
    auto shard = nodes.ok() ? parseClusterShard(nodes.value.str, addr_)
                            : Result<ClusterShard>{{}, nodes.err};
    if (!shard.ok() || shard.value.slot < 0) {
        logf("source %s: cannot tell its shard (%s); a failover will not be followed",
             printable(addr_).c_str(), shard.ok() ? "it serves no slot" : shard.err.msg.c_str());
        return;
    }
    cluster_ = true;
    shard_ = std::move(shard.value);
    logf("source %s is a cluster %s serving slot %d; %zu other nodes known for a failover",
         printable(addr_).c_str(), shard_.selfIsMaster ? "master" : "replica", shard_.slot,
         shard_.others.size());
}

// A replica source is followed at its address: its master stays where it was. A master's
// shard goes wherever the cluster says its slots now live.
std::string SourceSession::candidate() {
    if (!cluster_ || !shard_.selfIsMaster) return addr_;
    std::vector<std::string> ask{addr_};
    ask.insert(ask.end(), shard_.others.begin(), shard_.others.end());
    RespConn::Options o{sourceAccess(opts_), 1000, 2};
    for (const auto& node : ask) {
        auto conn = RespConn::open(node, "source", o);
        if (!conn.ok()) continue;
        auto nodes = conn.value.call({"CLUSTER", "NODES"});
        if (!nodes.ok()) continue;
        std::string master = masterServing(nodes.value.str, shard_.slot, node);
        if (!master.empty()) return master;
    }
    return addr_;
}

void SourceSession::recovered() {
    lostSince_.reset();
}

void SourceSession::announce(const ReplicaLink& link, const ReplicaConfig& cfg) {
    const StreamStart& at = link.fullResync();
    if (link.continued()) {
        stats_.sourceFaults.continuations.fetch_add(1, std::memory_order_relaxed);
        bool newId = at.replId != cfg.resume->replId;
        logf("source %s: continuing at offset %lld, replication id %s%s", printable(addr_).c_str(),
             static_cast<long long>(at.offset), printable(at.replId).c_str(),
             newId ? " (new)" : "");
        return;
    }
    stats_.sourceFaults.fullResyncs.fetch_add(1, std::memory_order_relaxed);
    std::string why = cfg.resume ? "cannot continue at offset " + std::to_string(cfg.resume->offset)
                                 : "had not finished its snapshot";
    logf(
        "FULL RESYNC: source %s %s: copying its whole snapshot again with REPLACE; keys deleted "
        "on the source meanwhile may remain on the target (quorel verify finds them)",
        printable(addr_).c_str(), why.c_str());
}

Result<std::unique_ptr<ReplicaLink>> SourceSession::reconnect(ReplicaConfig cfg,
                                                              const std::string& lostWhy) {
    if (!lostSince_) lostSince_ = Clock::now();
    const auto deadline = *lostSince_ + std::chrono::milliseconds(opts_.retryForMs);
    logf("%s; trying to get it back for up to %s", lostWhy.c_str(),
         formatDuration(opts_.retryForMs).c_str());
    Backoff backoff(std::chrono::milliseconds(100), std::chrono::seconds(2));
    std::string last = lostWhy;
    for (int attempt = 1;; ++attempt) {
        if (Clock::now() >= deadline) {
            return {nullptr,
                    Error{"waited " + formatDuration(opts_.retryForMs) + " for the source " +
                          printable(addr_) + " to come back, in vain; last: " + last}};
        }
        std::string to = candidate();
        auto link = ReplicaLink::open(to, opts_.fromTls);
        Error err = link.err;
        if (!err) err = link.value->handshake(cfg);
        if (!err) {
            stats_.sourceFaults.reconnects.fetch_add(1, std::memory_order_relaxed);
            if (to != addr_) {
                logf("source %s: its shard is now served by %s; following it",
                     printable(addr_).c_str(), printable(to).c_str());
            }
            addr_ = to;
            stats_.setSourceAddr(addr_);
            logf("source %s: reconnected after %d attempts", printable(addr_).c_str(), attempt);
            announce(*link.value, cfg);
            return {std::move(link.value), {}};
        }
        last = err.msg;
        auto wait = std::min<Clock::duration>(backoff.next(), deadline - Clock::now());
        if (wait > Clock::duration::zero()) std::this_thread::sleep_for(wait);
    }
}
