/*
 * Compares the keys of one or more source nodes with the target and gathers the differences. run()
 * opens both sides, then sends each database's scanned keys through a pipeline that hands the two
 * sides of a key to judge(), which records a mismatch in found_. Later rounds read only the keys
 * that differed, after a pause, until none is left or the rounds run out, so a difference caused
 * by writes still on their way can settle. judge() takes the node and database from node_ and db_,
 * so a pipeline has to finish before selectDb() is called again.
 */
#include "verify/verify.h"

#include <algorithm>
#include <thread>
#include <tuple>

#include "escape.h"
#include "keys/own_keys.h"
#include "log.h"
#include "source/source_session.h"
#include "verify/verifier.h"

namespace {

constexpr auto kRoundPause = std::chrono::seconds(2);
constexpr auto kProgressEvery = std::chrono::seconds(5);

// Whether the server lets us DUMP, asked about a key nobody holds; a redirect is an answer too.
Error probeDump(RespConn& c, std::string_view key) {
    c.append({"DUMP", key});
    if (Error e = c.flush()) return e;
    Reply r;
    if (Error e = c.read(r)) return e;
    if (r.isError() && !parseRedirect(r.str, "").ok())
        return Error{c.name() + ": DUMP refused: " + printable(r.str)};
    return {};
}

const std::string kProbeKey = std::string(kOwnKeyPrefix) + "probe";

}  // namespace

// o_ is a reference, so the options must outlive the Verifier; runVerify() keeps to this by
// running it within its own call.
Verifier::Verifier(const SyncOptions& o, std::vector<std::string> ownSources) : o_(o), filter_(o) {
    srcOpts_.access = sourceAccess(o);
    dstOpts_.access = targetAccess(o);
    for (std::string& s : ownSources) filter_.addSource(std::move(s));
}

Error Verifier::openNode(const std::string& addr, bool readOnly) {
    SourceNode n;
    n.addr = addr;
    auto scan = RespConn::open(addr, "source", srcOpts_);
    if (!scan.ok()) return scan.err;
    n.scan = std::move(scan.value);
    auto fetch = RespConn::open(addr, "source", srcOpts_);
    if (!fetch.ok()) return fetch.err;
    n.fetch = std::move(fetch.value);
    // A cluster replica answers reads of its master's slots only when asked to.
    if (readOnly) {
        for (RespConn* c : {&n.scan, &n.fetch})
            if (auto r = c->call({"READONLY"}); !r.ok()) return r.err;
    }
    auto info = n.scan.call({"INFO", "keyspace"});
    if (!info.ok()) return info.err;
    n.dbs = keyspaceDbs(info.value.str);
    if (Error e = probeDump(n.fetch, kProbeKey)) return e;
    // Added only once every check has passed, and together with result_.sources, so one index
    // names the same node in both lists.
    nodes_.push_back(std::move(n));
    result_.sources.push_back(addr);
    filter_.addSource(addr);
    return {};
}

// A copy's checkpoints carry the name the copy was given for its source: the manager gives a
// master's (or replica's) address as CLUSTER NODES lists it. One node outside --cluster is
// compared in the slots its shard serves.
Error Verifier::learnNames(RespConn& seed, bool inCluster) {
    if (!inCluster) return {};
    auto text = seed.call({"CLUSTER", "NODES"});
    if (!text.ok()) return text.err;
    auto masters = parseClusterMasters(text.value.str, o_.from);
    if (!masters.ok()) return masters.err.within(seed.name());
    for (const ClusterMaster& m : masters.value) {
        filter_.addSource(m.addr);
        for (const std::string& r : m.replicas) filter_.addSource(r);
    }
    if (o_.cluster) return {};
    // An empty nodeSlots_ stands for all slots, so a shard that serves none is stored as
    // kClusterSlots false entries instead of an empty vector.
    auto shard = parseClusterShard(text.value.str, o_.from);
    if (!shard.ok()) return shard.err.within(seed.name());
    // A node that serves no slot has no key of its own to be compared with.
    nodeSlots_ = shard.value.slots.empty() ? std::vector<bool>(kClusterSlots, false)
                                           : std::move(shard.value.slots);
    return {};
}

Error Verifier::openSources() {
    auto seed = RespConn::open(o_.from, "source", srcOpts_);
    if (!seed.ok()) return seed.err;
    auto cluster = isClusterNode(seed.value);
    if (!cluster.ok()) return cluster.err;
    if (o_.cluster && !cluster.value)
        return Error{"source " + o_.from + " is not in cluster mode (--cluster)"};
    if (Error e = learnNames(seed.value, cluster.value)) return e;
    // On this path sourceMap_ stays empty, which selectDb() takes as the sign that SELECT is to be
    // sent. The named node may be a replica, so READONLY is asked for whenever it belongs to a
    // cluster.
    if (!o_.cluster) return openNode(o_.from, cluster.value);
    auto map = readSlotMap(seed.value);
    if (!map.ok()) return map.err;
    sourceMap_ = std::move(map.value);
    if (int n = sourceMap_.unserved(); n > 0)
        logf("source cluster: %d slots served by no master; their keys are not checked", n);
    // Nodes are opened in the order of masters(), so a position in nodes_ matches the ownerIndex()
    // that wanted() compares it with.
    for (const std::string& m : sourceMap_.masters())
        if (Error e = openNode(m, false)) return e;
    return {};
}

bool Verifier::wanted(size_t node, std::string_view key) const {
    if (!filter_.keyPasses(key)) return false;
    // If the key's slot belongs to node 2, the scan of node 0 passes over it, so a key present on
    // two nodes while its slot moves is judged only for its owner.
    return !o_.cluster || sourceMap_.ownerIndex(keyHashSlot(key)) == static_cast<int>(node);
}

int64_t Verifier::targetDbOf(int64_t sourceDb) const {
    return target_->cluster() ? 0 : filter_.targetDb(sourceDb);
}

void Verifier::judge(std::string_view key, const KeySide& src, const KeySide& dst) {
    if (auto d = compareKey(src, dst, o_.ttlToleranceMs))
        found_.push_back({static_cast<uint32_t>(node_), db_, std::string(key), std::move(*d)});
    // Later rounds only refill found_: the key count and seen_ describe the first full pass.
    if (!firstRound_) return;
    // Stored under the target's database number, because the extras are looked for among the
    // target's databases.
    if (src.exists) seen_.add(targetDbOf(db_), key);
    // The clock is read once in 4096 keys: 4096 & 4095 is 0 and goes on, 4097 & 4095 is 1 and
    // returns.
    if ((++result_.keysChecked & 4095) != 0) return;
    auto now = Clock::now();
    if (now - lastProgress_ < kProgressEvery) return;
    lastProgress_ = now;
    // At least kProgressEvery has passed since start_ by now, so the division below cannot be by
    // zero.
    double secs = std::chrono::duration<double>(now - start_).count();
    logf("verify: %llu keys checked, %.0f keys/s, %zu differ so far",
         static_cast<unsigned long long>(result_.keysChecked),
         static_cast<double>(result_.keysChecked) / secs, found_.size());
}

// A cluster has database 0 only, so there is nothing to select on either side.
Error Verifier::selectDb(size_t node, int64_t db) {
    node_ = node;
    db_ = db;
    if (sourceMap_.masters().empty()) {
        std::string n = std::to_string(db);
        for (RespConn* c : {&nodes_[node].scan, &nodes_[node].fetch})
            if (auto r = c->call({"SELECT", n}); !r.ok()) return r.err;
    }
    return target_->select(filter_.targetDb(db));
}

Error Verifier::scanDb(size_t node, int64_t db) {
    if (Error e = selectDb(node, db)) return e;
    KeyPipeline pipe(
        nodes_[node].fetch, *target_,
        [this](std::string_view k, const KeySide& s, const KeySide& d) { judge(k, s, d); });
    // The walk uses the scan connection while the pipeline uses fetch, so SCAN replies do not mix
    // with those to the key reads.
    Error err = scanKeys({&nodes_[node].scan}, [&](size_t, std::string_view key) -> Error {
        return wanted(node, key) ? pipe.add(key) : Error{};
    });
    if (err) return err;
    // Keys still in flight are judged here, while node_ and db_ still describe them.
    return pipe.finish();
}

Error Verifier::checkAll() {
    for (size_t n = 0; n < nodes_.size(); ++n) {
        for (int64_t db : nodes_[n].dbs) {
            if (!filter_.dbPasses(db)) continue;
            if (Error e = scanDb(n, db)) return e;
        }
    }
    return {};
}

// SCAN may return a key more than once (while the server resizes its table); each is
// reported once. Sorting keeps the keys of one node and database together.
void Verifier::dropRepeats() {
    auto order = [](const KeyDiff& a, const KeyDiff& b) {
        return std::tie(a.node, a.db, a.key) < std::tie(b.node, b.db, b.key);
    };
    auto same = [](const KeyDiff& a, const KeyDiff& b) {
        return a.node == b.node && a.db == b.db && a.key == b.key;
    };
    for (std::vector<KeyDiff>* list : {&found_, &extras_}) {
        // std::unique removes only neighbours, so the sort has to come first. Two records of one
        // key may differ in kind, and as std::sort is not stable, either may be the one kept.
        std::sort(list->begin(), list->end(), order);
        list->erase(std::unique(list->begin(), list->end(), same), list->end());
    }
}

// The keys found different, read again; they are grouped by node and database already,
// since every round keeps the order of the one before.
Error Verifier::recheck() {
    // judge() fills found_ afresh with the keys that still differ. A moved-from vector has no
    // guaranteed content, hence the explicit clear(). A key the source has lost in the meantime
    // drops out, since compareKey() then reports nothing.
    std::vector<KeyDiff> last = std::move(found_);
    found_.clear();
    for (size_t i = 0; i < last.size();) {
        size_t node = last[i].node;
        int64_t db = last[i].db;
        if (Error e = selectDb(node, db)) return e;
        KeyPipeline pipe(
            nodes_[node].fetch, *target_,
            [this](std::string_view k, const KeySide& s, const KeySide& d) { judge(k, s, d); });
        // The inner loop advances the same i as the outer one, so each outer pass takes one run:
        // keys of node 0 in databases 0, 0 and 3 need two passes and two selections.
        for (; i < last.size() && last[i].node == node && last[i].db == db; ++i)
            if (Error e = pipe.add(last[i].key)) return e;
        if (Error e = pipe.finish()) return e;
    }
    return recheckExtras();
}

Error Verifier::openTarget() {
    auto t = TargetRouter::open(o_.target, dstOpts_);
    if (!t.ok()) return t.err;
    target_ = std::move(t.value);
    auto probe = target_->connFor(kProbeKey);
    if (!probe.ok()) return probe.err;
    return probeDump(*probe.value, kProbeKey);
}

Result<VerifyResult> Verifier::run() {
    result_.target = o_.target;
    if (Error e = openSources()) return {{}, e};
    if (Error e = openTarget()) return {{}, e};
    logVerbatim("verify: " + std::to_string(nodes_.size()) + " source node(s) from " +
                printable(o_.from) + " against " + (target_->cluster() ? "cluster " : "") +
                printable(o_.target));

    start_ = lastProgress_ = Clock::now();
    result_.extrasChecked = !o_.ignoreExtra;
    if (result_.extrasChecked)
        if (Error e = startWalk()) return {{}, e};
    if (Error e = checkAll()) return {{}, e};
    // checkAll() has offered every scanned key by now, so seen_ is complete before findExtras()
    // starts.
    seen_.seal();
    if (result_.extrasChecked)
        if (Error e = findExtras()) return {{}, e};
    // Taken before the repeat rounds, so their pauses and reads do not count in the reported time.
    result_.seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    // Has to precede both the count and recheck(): repeats would inflate the first, and the second
    // relies on keys being grouped by node and database.
    dropRepeats();
    result_.differingPerRound.push_back(found_.size() + extras_.size());
    firstRound_ = false;
    // With rounds at 3 this runs at most twice, as rounds 2 and 3; with 1 the first result stands.
    // differingPerRound gets one entry per round actually run.
    for (int round = 2; round <= o_.rounds && !(found_.empty() && extras_.empty()); ++round) {
        logf("verify: %zu keys differ; reading them again in %lld s (round %d of %d)",
             found_.size() + extras_.size(), static_cast<long long>(kRoundPause.count()), round,
             o_.rounds);
        std::this_thread::sleep_for(kRoundPause);
        if (Error e = recheck()) return {{}, e};
        result_.differingPerRound.push_back(found_.size() + extras_.size());
    }
    result_.diffs = std::move(found_);
    result_.diffs.insert(result_.diffs.end(), std::make_move_iterator(extras_.begin()),
                         std::make_move_iterator(extras_.end()));
    reportDivergences();
    // The results are moved out of the members, so a Verifier serves for a single run().
    return {std::move(result_), {}};
}

// What the copies into this target recorded as beyond them: the keys they concern differ, or
// the copy went on over them, and the operator must act either way.
void Verifier::reportDivergences() {
    auto conn = target_->connFor(kDivergencesKey);
    // This report is an addition to the verdict, so a failure here ends it quietly and leaves the
    // result as it is.
    if (!conn.ok()) return;
    RespConn& c = *conn.value;
    // The connection may have been left on another database by the comparison, so database 0 is
    // selected first. Both commands go out in one flush, and their replies are read in the same
    // order.
    c.append({"SELECT", "0"});
    c.append({"LRANGE", kDivergencesKey, "0", "-1"});
    Reply ok, list;
    // The operands run left to right and stop at the first error, so nothing is read after a
    // failed flush. A missing list comes back empty and prints nothing.
    if (c.flush() || c.read(ok) || c.read(list) || list.elements.empty()) return;
    logVerbatim("verify: the target records " + std::to_string(list.elements.size()) +
                " source command(s) a copy into it could not express; the differences reported "
                "include their effect:");
    for (const Reply& e : list.elements) logVerbatim("verify:   " + printable(e.str));
}

Result<VerifyResult> runVerify(const SyncOptions& o, std::vector<std::string> ownSources) {
    return Verifier(o, std::move(ownSources)).run();
}

int runVerifyCommand(const std::vector<std::string>& args) {
    auto o = parseVerifyArgs(args, OptionEnvironment::fromProcess());
    if (!o.ok()) {
        logVerbatim(markerFree("quorel verify: " + o.err.msg));
        return 2;
    }
    auto r = runVerify(o.value);
    if (!r.ok()) {
        logVerbatim(markerFree("quorel verify: " + r.err.msg));
        return 2;
    }
    for (const std::string& line : reportLines(r.value)) logVerbatim(line);
    // The report lines are already logged at this point, so a failed write loses only the JSON,
    // though the exit status becomes 2 even when both sides agree.
    if (!o.value.json.empty()) {
        if (Error e = writeJsonReport(r.value, o.value.json)) {
            logVerbatim(markerFree("quorel verify: " + e.msg));
            return 2;
        }
    }
    // 0 means equal and 1 means differences were found; 2 is kept for runs that could not be
    // completed.
    return r.value.equal() ? 0 : 1;
}
