#include <algorithm>
#include <map>
#include <tuple>

#include "keys/own_keys.h"
#include "target/checkpoint.h"
#include "verify/verifier.h"
#include "wire/hash_slot.h"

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

// The target's keys within reach are walked while the source's are compared.
Error Verifier::startWalk() {
    TargetScope scope{target_->nodes(),
                      target_->options(),
                      target_->cluster(),
                      {0},
                      [this](std::string_view key) { return inReach(key); }};
    if (!target_->cluster()) {
        auto conn = target_->connFor({});
        if (!conn.ok()) return conn.err;
        auto info = conn.value->call({"INFO", "keyspace"});
        if (!info.ok()) return info.err;
        scope.dbs = extraDbs(keyspaceDbs(info.value.str));
    }
    walkDbs_ = scope.dbs;
    walk_ = std::make_unique<TargetWalk>(std::move(scope));
    return {};
}

// Only the hashes the source did not show need their keys' names: the target is walked again
// for those alone, which in the usual case (none) costs nothing.
Error Verifier::findExtras() {
    KeyHashes onTarget;
    if (Error e = walk_->finish(onTarget, result_.targetKeysRead)) return e;
    const std::vector<uint64_t> unseen = onTarget.without(seen_);
    if (unseen.empty()) return {};
    TargetScope scope{
        target_->nodes(), target_->options(), target_->cluster(), {}, [this](std::string_view key) {
            return inReach(key);
        }};
    uint64_t again = 0;
    for (int64_t db : walkDbs_) {
        std::vector<std::string> candidates;
        Error e = walkTarget(scope, db, again, [&](std::string_view key) -> Error {
            if (KeyHashes::among(unseen, db, key)) candidates.emplace_back(key);
            return {};
        });
        if (e) return e;
        if (Error f = confirmExtras(db, std::move(candidates))) return f;
    }
    return {};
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
