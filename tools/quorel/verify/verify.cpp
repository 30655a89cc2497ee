#include "verify/verify.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <tuple>

#include "escape.h"
#include "keys/key_filter.h"
#include "keys/own_keys.h"
#include "log.h"
#include "numbers.h"
#include "text.h"
#include "verify/key_pipeline.h"
#include "verify/target_router.h"
#include "wire/resp_conn.h"
#include "wire/slot_map.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kRoundPause = std::chrono::seconds(2);
constexpr auto kProgressEvery = std::chrono::seconds(5);
constexpr const char* kScanCount = "1000";

// One source node, read over two connections: one walks the keys, one fetches them.
struct SourceNode {
    std::string addr;
    RespConn scan;
    RespConn fetch;
    std::vector<int64_t> dbs;  // those holding keys
};

// The databases an INFO keyspace answer lists ("db3:keys=..." lines).
std::vector<int64_t> keyspaceDbs(std::string_view info) {
    std::vector<int64_t> dbs;
    for (const std::string& line : splitAll(info, '\n')) {
        size_t colon = line.find(':');
        if (line.rfind("db", 0) != 0 || colon == std::string::npos) continue;
        auto db = parseInt(std::string_view(line).substr(2, colon - 2), 0, 1023);
        if (db.ok()) dbs.push_back(db.value);
    }
    return dbs;
}

// Whether the server lets us DUMP, asked about a key of our own that nobody holds; a
// redirect is an answer too.
Error probeDump(RespConn& c, std::string_view key) {
    c.append({"DUMP", key});
    if (Error e = c.flush()) return e;
    Reply r;
    if (Error e = c.read(r)) return e;
    if (r.isError() && !parseRedirect(r.str, "").ok())
        return Error{c.name() + ": DUMP refused: " + printable(r.str)};
    return {};
}

class Verifier {
  public:
    explicit Verifier(const SyncOptions& o) : o_(o), filter_(o) {
        srcOpts_.access = sourceAccess(o);
        dstOpts_.access = targetAccess(o);
    }
    Result<VerifyResult> run();

  private:
    [[nodiscard]] Error openSources();
    [[nodiscard]] Error openNode(const std::string& addr, bool readOnly);
    [[nodiscard]] Error checkAll();
    [[nodiscard]] Error scanDb(size_t node, int64_t db);
    void dropRepeats();
    [[nodiscard]] Error recheck();
    [[nodiscard]] Error selectDb(size_t node, int64_t db);
    void reportDivergences();
    bool wanted(size_t node, std::string_view key) const;
    void judge(std::string_view key, const KeySide& src, const KeySide& dst);

    const SyncOptions& o_;
    KeyFilter filter_;
    RespConn::Options srcOpts_, dstOpts_;
    std::vector<SourceNode> nodes_;
    SlotMap sourceMap_;  // with --cluster: which node owns which keys
    std::unique_ptr<TargetRouter> target_;
    VerifyResult result_;
    std::vector<KeyDiff> found_;  // this round's
    size_t node_ = 0;             // where the keys being judged come from
    int64_t db_ = 0;
    bool firstRound_ = true;
    Clock::time_point start_, lastProgress_;
};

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
    if (Error e = probeDump(n.fetch, std::string(kInternalKeyPrefix) + "probe")) return e;
    nodes_.push_back(std::move(n));
    result_.sources.push_back(addr);
    return {};
}

Error Verifier::openSources() {
    auto seed = RespConn::open(o_.from, "source", srcOpts_);
    if (!seed.ok()) return seed.err;
    auto cluster = isClusterNode(seed.value);
    if (!cluster.ok()) return cluster.err;
    if (!o_.cluster) return openNode(o_.from, cluster.value);
    if (!cluster.value) return Error{"source " + o_.from + " is not in cluster mode (--cluster)"};
    auto map = readSlotMap(seed.value);
    if (!map.ok()) return map.err;
    sourceMap_ = std::move(map.value);
    if (int n = sourceMap_.unserved(); n > 0)
        logf("source cluster: %d slots served by no master; their keys are not checked", n);
    for (const std::string& m : sourceMap_.masters())
        if (Error e = openNode(m, false)) return e;
    return {};
}

bool Verifier::wanted(size_t node, std::string_view key) const {
    if (!filter_.keyPasses(key)) return false;
    return !o_.cluster || sourceMap_.ownerIndex(keyHashSlot(key)) == static_cast<int>(node);
}

void Verifier::judge(std::string_view key, const KeySide& src, const KeySide& dst) {
    if (auto d = compareKey(src, dst, o_.ttlToleranceMs))
        found_.push_back({static_cast<uint32_t>(node_), db_, std::string(key), std::move(*d)});
    if (!firstRound_ || (++result_.keysChecked & 4095) != 0) return;
    auto now = Clock::now();
    if (now - lastProgress_ < kProgressEvery) return;
    lastProgress_ = now;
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
    RespConn& scan = nodes_[node].scan;
    KeyPipeline pipe(
        nodes_[node].fetch, *target_,
        [this](std::string_view k, const KeySide& s, const KeySide& d) { judge(k, s, d); });
    scan.append({"SCAN", "0", "COUNT", kScanCount});
    Reply page;
    for (bool more = true; more;) {
        if (Error e = scan.flush()) return e;
        if (Error e = scan.read(page)) return e;
        if (page.isError()) return Error{scan.name() + ": SCAN refused: " + printable(page.str)};
        if (page.type != Reply::Type::Array || page.elements.size() != 2 ||
            page.elements[1].type != Reply::Type::Array)
            return Error{scan.name() + ": unexpected answer to SCAN"};
        // The next page is asked for before this one's keys are fetched.
        more = page.elements[0].str != "0";
        if (more) scan.append({"SCAN", page.elements[0].str, "COUNT", kScanCount});
        if (Error e = scan.flush()) return e;
        for (const Reply& k : page.elements[1].elements)
            if (wanted(node, k.str))
                if (Error e = pipe.add(k.str)) return e;
    }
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
    std::sort(found_.begin(), found_.end(), order);
    found_.erase(std::unique(found_.begin(), found_.end(), same), found_.end());
}

// The keys found different, read again; they are grouped by node and database already,
// since every round keeps the order of the one before.
Error Verifier::recheck() {
    std::vector<KeyDiff> last = std::move(found_);
    found_.clear();
    for (size_t i = 0; i < last.size();) {
        size_t node = last[i].node;
        int64_t db = last[i].db;
        if (Error e = selectDb(node, db)) return e;
        KeyPipeline pipe(
            nodes_[node].fetch, *target_,
            [this](std::string_view k, const KeySide& s, const KeySide& d) { judge(k, s, d); });
        for (; i < last.size() && last[i].node == node && last[i].db == db; ++i)
            if (Error e = pipe.add(last[i].key)) return e;
        if (Error e = pipe.finish()) return e;
    }
    return {};
}

Result<VerifyResult> Verifier::run() {
    result_.target = o_.target;
    if (Error e = openSources()) return {{}, e};
    auto t = TargetRouter::open(o_.target, dstOpts_);
    if (!t.ok()) return {{}, t.err};
    target_ = std::move(t.value);
    auto probe = target_->connFor(kInternalKeyPrefix);
    if (!probe.ok()) return {{}, probe.err};
    if (Error e = probeDump(*probe.value, kInternalKeyPrefix)) return {{}, e};
    logVerbatim("verify: " + std::to_string(nodes_.size()) + " source node(s) from " +
                printable(o_.from) + " against " + (target_->cluster() ? "cluster " : "") +
                printable(o_.target));

    start_ = lastProgress_ = Clock::now();
    if (Error e = checkAll()) return {{}, e};
    result_.seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    dropRepeats();
    result_.differingPerRound.push_back(found_.size());
    firstRound_ = false;
    for (int round = 2; round <= o_.rounds && !found_.empty(); ++round) {
        logf("verify: %zu keys differ; reading them again in %lld s (round %d of %d)",
             found_.size(), static_cast<long long>(kRoundPause.count()), round, o_.rounds);
        std::this_thread::sleep_for(kRoundPause);
        if (Error e = recheck()) return {{}, e};
        result_.differingPerRound.push_back(found_.size());
    }
    result_.diffs = std::move(found_);
    reportDivergences();
    return {std::move(result_), {}};
}

// What the copies into this target recorded as beyond them: the keys they concern differ, or
// the copy went on over them, and the operator must act either way.
void Verifier::reportDivergences() {
    auto conn = target_->connFor(kDivergencesKey);
    if (!conn.ok()) return;
    RespConn& c = *conn.value;
    c.append({"SELECT", "0"});
    c.append({"LRANGE", kDivergencesKey, "0", "-1"});
    Reply ok, list;
    if (c.flush() || c.read(ok) || c.read(list) || list.elements.empty()) return;
    logVerbatim("verify: the target records " + std::to_string(list.elements.size()) +
                " source command(s) a copy into it could not express; the differences reported "
                "include their effect:");
    for (const Reply& e : list.elements) logVerbatim("verify:   " + printable(e.str));
}

}  // namespace

Result<VerifyResult> runVerify(const SyncOptions& o) {
    return Verifier(o).run();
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
    if (!o.value.json.empty()) {
        if (Error e = writeJsonReport(r.value, o.value.json)) {
            logVerbatim(markerFree("quorel verify: " + e.msg));
            return 2;
        }
    }
    return r.value.equal() ? 0 : 1;
}
