#include "verify/extra_keys.h"

#include <algorithm>
#include <map>
#include <tuple>

#include "escape.h"
#include "keys/own_keys.h"
#include "numbers.h"
#include "target/checkpoint.h"
#include "text.h"
#include "verify/verifier.h"
#include "wire/hash_slot.h"
#include "wire/slot_map.h"

namespace {

constexpr const char* kScanCount = "1000";
// EXISTS commands in flight on one connection.
constexpr size_t kExistsBatch = 512;

Error scanPage(RespConn& c, Reply& page) {
    if (Error e = c.read(page)) return e;
    if (page.isError()) return Error{c.name() + ": SCAN refused: " + printable(page.str)};
    if (page.type != Reply::Type::Array || page.elements.size() != 2 ||
        page.elements[1].type != Reply::Type::Array)
        return Error{c.name() + ": unexpected answer to SCAN"};
    return {};
}

}  // namespace

uint64_t SourceKeySet::hashOf(int64_t db, std::string_view key) {
    // FNV-1a over the name, then mixed with the database (splitmix64's finaliser).
    uint64_t h = 1469598103934665603ULL;
    for (unsigned char c : key) h = (h ^ c) * 1099511628211ULL;
    h ^= static_cast<uint64_t>(db) * 0x9E3779B97F4A7C15ULL;
    h = (h ^ (h >> 30)) * 0xBF58476D1CE4E5B9ULL;
    h = (h ^ (h >> 27)) * 0x94D049BB133111EBULL;
    return h ^ (h >> 31);
}

void SourceKeySet::seal() {
    std::sort(hashes_.begin(), hashes_.end());
    hashes_.erase(std::unique(hashes_.begin(), hashes_.end()), hashes_.end());
}

bool SourceKeySet::contains(int64_t targetDb, std::string_view key) const {
    return std::binary_search(hashes_.begin(), hashes_.end(), hashOf(targetDb, key));
}

Error scanKeys(const std::vector<RespConn*>& conns, const KeyVisitor& onKey) {
    std::vector<bool> active(conns.size(), true);
    for (RespConn* c : conns) {
        c->append({"SCAN", "0", "COUNT", kScanCount});
        if (Error e = c->flush()) return e;
    }
    Reply page;
    for (size_t left = conns.size(); left > 0;) {
        for (size_t i = 0; i < conns.size(); ++i) {
            if (!active[i]) continue;
            RespConn& c = *conns[i];
            if (Error e = scanPage(c, page)) return e;
            const bool more = page.elements[0].str != "0";
            if (more) {
                c.append({"SCAN", page.elements[0].str, "COUNT", kScanCount});
                if (Error e = c.flush()) return e;
            } else {
                active[i] = false;
                --left;
            }
            for (const Reply& k : page.elements[1].elements)
                if (Error e = onKey(i, k.str)) return e;
        }
    }
    return {};
}

Error existsEach(RespConn& c, const std::vector<std::string>& keys, std::vector<bool>& present) {
    present.assign(keys.size(), false);
    Reply r;
    for (size_t from = 0; from < keys.size(); from += kExistsBatch) {
        const size_t to = std::min(keys.size(), from + kExistsBatch);
        for (size_t i = from; i < to; ++i) c.append({"EXISTS", keys[i]});
        if (Error e = c.flush()) return e;
        for (size_t i = from; i < to; ++i) {
            if (Error e = c.read(r)) return e;
            if (r.isError() && !parseRedirect(r.str, "").ok())
                return Error{c.name() + ": EXISTS refused: " + printable(r.str)};
            if (!r.isError() && r.type != Reply::Type::Integer)
                return Error{c.name() + ": unexpected answer to EXISTS"};
            present[i] = r.isError() || r.integer > 0;
        }
    }
    return {};
}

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

// Within the verification's reach: a key in a slot the source serves (the one node's shard, or
// any master's with --cluster), passing the filters, and not one of the sources' own keys.
bool Verifier::inReach(std::string_view key) const {
    if (filter_.isOwn(key) || !filter_.namePasses(key)) return false;
    const int slot = keyHashSlot(key);
    if (o_.cluster) return sourceMap_.ownerIndex(slot) >= 0;
    return nodeSlots_.empty() || nodeSlots_[static_cast<size_t>(slot)];
}

// The target's databases, of those holding keys, that the source's databases are copied into.
std::vector<int64_t> Verifier::extraDbs(const std::vector<int64_t>& targetDbs) const {
    if (target_->cluster()) return {0};
    std::vector<int64_t> dbs;
    for (int64_t t : targetDbs) {
        const bool reached = o_.targetdb ? t == *o_.targetdb : (!o_.filterdb || t == *o_.filterdb);
        if (reached) dbs.push_back(t);
    }
    return dbs;
}

size_t Verifier::nodeOf(std::string_view key) const {
    return o_.cluster ? static_cast<size_t>(std::max(0, sourceMap_.ownerIndex(keyHashSlot(key))))
                      : 0;
}

Error Verifier::findExtras() {
    std::vector<int64_t> dbs = {0};
    if (!target_->cluster()) {
        auto conn = target_->connFor({});
        if (!conn.ok()) return conn.err;
        auto info = conn.value->call({"INFO", "keyspace"});
        if (!info.ok()) return info.err;
        dbs = extraDbs(keyspaceDbs(info.value.str));
    }
    for (int64_t db : dbs) {
        std::vector<std::string> candidates;
        if (Error e = scanTargetDb(db, candidates)) return e;
        if (Error e = confirmExtras(db, std::move(candidates))) return e;
    }
    return {};
}

// Every target key of db within reach that the source did not show.
Error Verifier::scanTargetDb(int64_t db, std::vector<std::string>& candidates) {
    std::vector<RespConn> conns;
    for (const std::string& addr : target_->nodes()) {
        auto c = RespConn::open(addr, "target", target_->options());
        if (!c.ok()) return c.err;
        if (!target_->cluster())
            if (auto r = c.value.call({"SELECT", std::to_string(db)}); !r.ok()) return r.err;
        conns.push_back(std::move(c.value));
    }
    std::vector<RespConn*> ptrs;
    for (RespConn& c : conns) ptrs.push_back(&c);
    return scanKeys(ptrs, [&](size_t, std::string_view key) -> Error {
        ++result_.targetKeysRead;
        if (inReach(key) && !seen_.contains(db, key)) candidates.emplace_back(key);
        return {};
    });
}

Error Verifier::confirmExtras(int64_t db, std::vector<std::string> candidates) {
    if (candidates.empty()) return {};
    if (Error e = target_->select(db)) return e;
    if (Error e = dropToolCheckpoints(candidates)) return e;
    if (Error e = keepNotOnSource(db, candidates)) return e;
    for (std::string& k : candidates) {
        const auto node = static_cast<uint32_t>(nodeOf(k));
        extras_.push_back({node, db, std::move(k), {DiffKind::Extra, "only on the target"}});
    }
    return {};
}

// A checkpoint of a source this verification does not know by name is the tool's when its
// value is what the tool writes there.
Error Verifier::dropToolCheckpoints(std::vector<std::string>& keys) {
    std::vector<std::string> kept;
    for (std::string& k : keys) {
        const OwnKeyName n = parseOwnKeyName(k);
        bool tool = false;
        if (n.kind == OwnKeyName::Kind::Checkpoint || n.kind == OwnKeyName::Kind::SlotCheckpoint) {
            auto conn = target_->connFor(k);
            if (!conn.ok()) return conn.err;
            conn.value->append({"HGETALL", k});
            Reply r;
            if (Error e = conn.value->flush()) return e;
            if (Error e = conn.value->read(r)) return e;
            std::vector<std::string_view> fv;
            for (const Reply& e : r.elements) fv.push_back(e.str);
            tool = r.type == Reply::Type::Array && isCheckpointHash(fv);
        }
        if (!tool) kept.push_back(std::move(k));
    }
    keys = std::move(kept);
    return {};
}

// Leaves those of keys that no source database copied into db holds: a key the source took
// after its walk passed is no difference.
Error Verifier::keepNotOnSource(int64_t db, std::vector<std::string>& keys) {
    std::vector<std::vector<std::string>> byNode(nodes_.size());
    for (std::string& k : keys) byNode[nodeOf(k)].push_back(std::move(k));
    keys.clear();
    std::vector<bool> present;
    for (size_t n = 0; n < nodes_.size(); ++n) {
        std::vector<std::string>& mine = byNode[n];
        for (int64_t d : nodes_[n].dbs) {
            if (mine.empty() || !filter_.dbPasses(d) || targetDbOf(d) != db) continue;
            if (sourceMap_.masters().empty())
                if (auto r = nodes_[n].fetch.call({"SELECT", std::to_string(d)}); !r.ok())
                    return r.err;
            if (Error e = existsEach(nodes_[n].fetch, mine, present)) return e;
            std::vector<std::string> absent;
            for (size_t i = 0; i < mine.size(); ++i)
                if (!present[i]) absent.push_back(std::move(mine[i]));
            mine = std::move(absent);
        }
        for (std::string& k : mine) keys.push_back(std::move(k));
    }
    return {};
}

// The keys only on the target, read again: those the target still holds and the source still
// lacks stay.
Error Verifier::recheckExtras() {
    std::vector<KeyDiff> last = std::move(extras_);
    extras_.clear();
    std::sort(last.begin(), last.end(), [](const KeyDiff& a, const KeyDiff& b) {
        return std::tie(a.db, a.key) < std::tie(b.db, b.key);
    });
    for (size_t i = 0; i < last.size();) {
        const int64_t db = last[i].db;
        if (Error e = target_->select(db)) return e;
        std::map<RespConn*, std::vector<std::string>> byConn;
        for (; i < last.size() && last[i].db == db; ++i) {
            auto conn = target_->connFor(last[i].key);
            if (!conn.ok()) return conn.err;
            byConn[conn.value].push_back(std::move(last[i].key));
        }
        std::vector<std::string> kept;
        std::vector<bool> present;
        for (auto& [conn, keys] : byConn) {
            if (Error e = existsEach(*conn, keys, present)) return e;
            for (size_t k = 0; k < keys.size(); ++k)
                if (present[k]) kept.push_back(std::move(keys[k]));
        }
        if (Error e = confirmExtras(db, std::move(kept))) return e;
    }
    return {};
}
