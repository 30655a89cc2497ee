/*
 * Removes a replication tool's leftover keys from the target's nodes and reports how many went. A
 * run opens the nodes, refuses while a copy that matters is still connected, and then goes node by
 * node: checkpoints first, then half-built temporary values and the keys that copies share. Keys
 * are found by name prefix with SCAN, narrowed by parsing their names, and unlinked in pipelined
 * batches. The check for connected copies must come first, since it also decides whether the
 * temporary and shared keys are left alone. Counts gather in one result, which is dropped if any
 * step fails.
 */
#include "end/cleanup.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "end/target_nodes.h"
#include "escape.h"
#include "keys/own_keys.h"
#include "log.h"
#include "target/checkpoint.h"
#include "verify/extra_keys.h"

namespace {

// A hint for how much one SCAN step looks at, not a limit on what it returns; it is text because
// it goes out as a command argument.
constexpr const char* kScanCount = "1000";
// How long copies are given to leave the target's client list.
constexpr auto kCopiesGoing = std::chrono::seconds(3);
// Commands in flight on one connection.
constexpr size_t kBatch = 512;

// The keys of conn's current database whose names begin with prefix, each once.
Error scanMatching(RespConn& c, std::string_view prefix, std::vector<std::string>& out) {
    // The prefix enters the glob pattern unescaped, so it must hold no glob characters such as *
    // or [. The match is loose, and callers parse each name before they act on it.
    std::string pattern(prefix);
    pattern += '*';
    std::string cursor = "0";
    do {
        auto page = c.call({"SCAN", cursor, "MATCH", pattern, "COUNT", kScanCount});
        if (!page.ok()) return page.err;
        const Reply& r = page.value;
        if (r.type != Reply::Type::Array || r.elements.size() != 2 ||
            r.elements[1].type != Reply::Type::Array)
            return Error{c.name() + ": unexpected answer to SCAN"};
        // Cursor 0 both starts and ends the iteration, hence the test at the bottom of the loop. A
        // page with no keys but another cursor is not the end.
        cursor = r.elements[0].str;
        for (const Reply& k : r.elements[1].elements) out.push_back(k.str);
    } while (cursor != "0");
    // SCAN may return a key more than once, and a repeat would be read and counted twice.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return {};
}

// Sends cmd for every key, kBatch at a time, and hands each reply to take, which may refuse it.
template <class Take>
Error forEachReply(RespConn& c, const std::vector<std::string>& keys, std::string_view cmd,
                   Take take) {
    Reply r;
    // With 1000 keys the rounds cover 0 to 511 and 512 to 999. Reading a round's replies before
    // sending the next bounds what waits on the connection.
    for (size_t from = 0; from < keys.size(); from += kBatch) {
        const size_t to = std::min(keys.size(), from + kBatch);
        for (size_t i = from; i < to; ++i) c.append({cmd, keys[i]});
        if (Error e = c.flush()) return e;
        for (size_t i = from; i < to; ++i) {
            if (Error e = c.read(r)) return e;
            // Replies come in the order of the commands, so i names the key this one answers. An
            // error leaves the rest of the round unread, so the connection must not be used for
            // further calls after it; run() ends at the first error.
            if (Error e = take(i, r)) return e;
        }
    }
    return {};
}

// One UNLINK per key, so keys of different hash slots never meet in one command, which a cluster
// would refuse. A key that has gone since the scan answers 0 and is not counted. The count so far
// comes back even beside an error.
Result<uint64_t> unlinkAll(RespConn& c, const std::vector<std::string>& keys) {
    uint64_t removed = 0;
    Error e = forEachReply(c, keys, "UNLINK", [&](size_t, const Reply& r) -> Error {
        if (r.isError()) return Error{c.name() + ": UNLINK refused: " + printable(r.str)};
        removed += static_cast<uint64_t>(std::max<int64_t>(r.integer, 0));
        return {};
    });
    return {removed, e};
}

// Keeps a reference to the options, so they must outlive it. The nodes are opened by run() before
// the other methods, which use them unchecked.
class Cleanup {
  public:
    explicit Cleanup(const SyncOptions& o) : o_(o) {}
    Result<CleanupResult> run();

  private:
    [[nodiscard]] Error refuseWhileCopying();
    [[nodiscard]] Error removeCheckpoints(RespConn& c);
    [[nodiscard]] Error removeTemporary(RespConn& c);
    [[nodiscard]] Error removeShared(RespConn& c);
    bool wantedCheckpoint(const OwnKeyName& n) const {
        const bool checkpoint =
            n.kind == OwnKeyName::Kind::Checkpoint || n.kind == OwnKeyName::Kind::SlotCheckpoint;
        return checkpoint && (o_.from.empty() || n.source == o_.from);
    }

    const SyncOptions& o_;
    std::unique_ptr<TargetNodes> nodes_;
    CleanupResult result_;
    // A set, because one source can have many slot checkpoints, spread over several masters, and
    // is to be named once.
    std::set<std::string> sources_;
};

// A copy still connected may write its checkpoint again right after, or be building a value
// under a temporary key. One stopped a moment ago shows until the target has read to its end.
Error Cleanup::refuseWhileCopying() {
    const auto giveUp = std::chrono::steady_clock::now() + kCopiesGoing;
    std::vector<CopyOnTarget> blocking;
    Result<std::vector<CopyOnTarget>> copies;
    for (;;) {
        copies = nodes_->copies();
        if (!copies.ok()) return copies.err;
        blocking.clear();
        // Without --from any copy blocks; with it, only copies from that source do. Copies of
        // other sources are let through here and dealt with below.
        for (const CopyOnTarget& c : copies.value)
            if (o_.from.empty() || copiesFrom(c.client, o_.from)) blocking.push_back(c);
        // Looks again every 100 ms for up to 3 seconds. The loop ends either with nothing blocking
        // or with time up, and the test after it tells which.
        if (blocking.empty() || std::chrono::steady_clock::now() >= giveUp) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!blocking.empty())
        return Error{"a copy is still connected to the target: " + describeCopies(blocking) +
                         "; stop it first (nothing was removed)",
                     ErrorKind::Refused};
    // Whatever is still listed did not block, so it copies from another source. With --from empty
    // this is therefore always false.
    result_.temporaryKept = !copies.value.empty();
    return {};
}

// The checkpoints live in database 0; each goes only when it holds what the tool writes there.
Error Cleanup::removeCheckpoints(RespConn& c) {
    if (!nodes_->cluster())
        if (auto r = c.call({"SELECT", "0"}); !r.ok()) return r.err;
    std::vector<std::string> named, keys;
    if (Error e = scanMatching(c, kCheckpointPrefix, named)) return e;
    for (std::string& k : named)
        if (wantedCheckpoint(parseOwnKeyName(k))) keys.push_back(std::move(k));
    std::vector<std::string> ours;
    // A value of another type answers WRONGTYPE: not the tool's.
    Error e = forEachReply(c, keys, "HGETALL", [&](size_t i, const Reply& hash) -> Error {
        // These views point into the reply, which is reused for the next key, so they must not be
        // kept past this call.
        std::vector<std::string_view> fv;
        for (const Reply& x : hash.elements) fv.push_back(x.str);
        if (hash.type == Reply::Type::Array && isCheckpointHash(fv)) {
            ours.push_back(keys[i]);
            sources_.insert(std::string(parseOwnKeyName(keys[i]).source));
        } else {
            ++result_.keptOddValues;
        }
        return {};
    });
    if (e) return e;
    // Unlinking waits until all the HGETALL replies are read, since both use the same connection.
    auto removed = unlinkAll(c, ours);
    result_.checkpoints += removed.value;
    return removed.err;
}

Error Cleanup::removeTemporary(RespConn& c) {
    // A cluster has database 0 only. A standalone target is asked which databases hold keys,
    // because a value may be under construction in any of them.
    std::vector<int64_t> dbs = {0};
    if (!nodes_->cluster()) {
        auto info = c.call({"INFO", "keyspace"});
        if (!info.ok()) return info.err;
        dbs = keyspaceDbs(info.value.str);
    }
    for (int64_t db : dbs) {
        if (!nodes_->cluster())
            if (auto r = c.call({"SELECT", std::to_string(db)}); !r.ok()) return r.err;
        std::vector<std::string> named, keys;
        if (Error e = scanMatching(c, kTemporaryPrefix, named)) return e;
        for (std::string& k : named)
            if (parseOwnKeyName(k).kind == OwnKeyName::Kind::Temporary)
                keys.push_back(std::move(k));
        auto removed = unlinkAll(c, keys);
        // Added before the error is looked at; the connection is left in the last database
        // visited, so whatever runs next must select its own.
        result_.temporary += removed.value;
        if (removed.err) return removed.err;
    }
    return {};
}

// The keys every copy into the target writes go once no copy of any source is connected; on a
// cluster only the master that serves each has it, the others redirect.
Error Cleanup::removeShared(RespConn& c) {
    if (!nodes_->cluster())
        if (auto r = c.call({"SELECT", "0"}); !r.ok()) return r.err;
    const std::vector<std::string> keys = {kMovesKey, kDivergencesKey};
    return forEachReply(c, keys, "UNLINK", [&](size_t, const Reply& r) -> Error {
        // On a cluster each master is asked for both keys, and a redirect just means that another
        // one serves the key. Any other error ends the clean-up.
        if (r.isError() && (r.str.starts_with("MOVED ") || r.str.starts_with("ASK "))) return {};
        if (r.isError()) return Error{c.name() + ": UNLINK refused: " + printable(r.str)};
        result_.shared += static_cast<uint64_t>(std::max<int64_t>(r.integer, 0));
        return {};
    });
}

Result<CleanupResult> Cleanup::run() {
    auto nodes = TargetNodes::open(o_.target, targetAccess(o_));
    if (!nodes.ok()) return {{}, nodes.err};
    nodes_ = std::move(nodes.value);
    if (Error e = refuseWhileCopying()) return {{}, e};
    for (size_t i = 0; i < nodes_->size(); ++i) {
        if (Error e = removeCheckpoints(nodes_->conn(i))) return {{}, e};
        // Skips only the temporary and shared keys of this node; the loop still goes on to the
        // next node's checkpoints.
        if (result_.temporaryKept) continue;
        if (Error e = removeTemporary(nodes_->conn(i))) return {{}, e};
        if (Error e = removeShared(nodes_->conn(i))) return {{}, e};
    }
    result_.sources.assign(sources_.begin(), sources_.end());
    return {std::move(result_), {}};
}

// The total is the sum of the three kinds: 4 checkpoint, 1 temporary and 2 shared keys read as 7
// removed. Keys kept for their odd value are reported apart and are not in it.
std::string summary(const SyncOptions& o, const CleanupResult& r) {
    std::string line =
        "quorel cleanup: removed " + std::to_string(r.checkpoints + r.temporary + r.shared) +
        " of the tool's keys from " + printable(o.target) + ": " + std::to_string(r.checkpoints) +
        " checkpoint keys of " + std::to_string(r.sources.size()) + " source(s), " +
        std::to_string(r.temporary) + " temporary keys, " + std::to_string(r.shared) +
        " shared keys";
    if (r.temporaryKept)
        line += "; temporary and shared keys kept, since copies of other sources are connected";
    if (r.keptOddValues > 0)
        line += "; kept " + std::to_string(r.keptOddValues) +
                " keys named as checkpoints that hold something else";
    return line;
}

}  // namespace

Result<CleanupResult> runCleanup(const SyncOptions& o) {
    return Cleanup(o).run();
}

int runCleanupCommand(const std::vector<std::string>& args) {
    auto o = parseCleanupArgs(args, OptionEnvironment::fromProcess());
    if (!o.ok()) {
        logVerbatim("quorel cleanup: " + o.err.msg);
        return 2;
    }
    auto r = runCleanup(o.value);
    if (!r.ok()) {
        logVerbatim("quorel cleanup: " + r.err.msg);
        return 1;
    }
    logVerbatim(summary(o.value, r.value));
    return 0;
}
