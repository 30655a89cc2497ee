/*
 * Settles the name under which a copy keeps its checkpoint, so that a copy from the same source
 * under another spelling can go on from the earlier one. checkpointSourceName gathers the
 * checkpoints on the target, by a key scan on a standalone server or by slot on a cluster, and
 * placeOf reduces each to one stream place. Only when none carries the given name is the source
 * asked for its replication ids, which chooseCheckpoint compares with those found. Trouble in
 * reading is not reported as an error: it leaves fewer candidates or ids, or the given name.
 */
#include "target/find_checkpoint.h"

#include <algorithm>

#include "escape.h"
#include "keys/own_keys.h"
#include "log.h"
#include "target/checkpoint.h"
#include "target/connection.h"
#include "wire/resp_conn.h"
#include "wire/slot_map.h"

namespace {

// No run copies into one target from more sources than this; past it the rest are not read.
constexpr size_t kMostCandidates = 1024;

// An empty vector stands for every slot; otherwise slot must be an index within it.
bool inShard(const std::vector<bool>& shardSlots, int slot) {
    return shardSlots.empty() || shardSlots[static_cast<size_t>(slot)];
}

// The stream place a checkpoint key's fields name, the highest of its pos and floor.
FoundCheckpoint placeOf(std::string source, const Reply& fields) {
    // The offset starts at -1, so a key whose fields name no stream place comes back with an empty
    // id. With a pos at 500 and a floor at 800, the result is 800 with the floor's id, as id and
    // offset are taken together.
    FoundCheckpoint out{std::move(source), "", -1};
    for (const Reply& f : fields.elements) {
        // HMGET answers a field that is not there with a null, which is passed over here.
        if (f.type != Reply::Type::Bulk) continue;
        auto at = streamPlaceOf(f.str);
        if (at && at->offset > out.offset) {
            out.replId = at->replId;
            out.offset = at->offset;
        }
    }
    return out;
}

// A standalone target's checkpoints: every key of database 0 under the prefix.
std::vector<FoundCheckpoint> standaloneCheckpoints(RespConn& conn) {
    std::vector<FoundCheckpoint> found;
    std::string cursor = "0";
    std::string pattern(kCheckpointPrefix);
    pattern += '*';
    // SCAN both starts and ends with cursor "0", so the test has to come after the first page.
    do {
        auto page = conn.call({"SCAN", cursor, "MATCH", pattern, "COUNT", "1000"});
        // A failed page ends the scan with what was found so far. The size is checked before the
        // cursor and the key list are indexed.
        if (!page.ok() || page.value.elements.size() != 2) return found;
        cursor = page.value.elements[0].str;
        for (const Reply& k : page.value.elements[1].elements) {
            auto source = checkpointSourceOf(k.str);
            // Once the limit is reached the scan still runs to its end, but no further checkpoint
            // is read.
            if (!source || found.size() >= kMostCandidates) continue;
            auto pos = conn.call({"HMGET", k.str, kPosField});
            // A checkpoint an earlier release left as a string.
            if (!pos.ok()) pos = conn.call({"MGET", k.str});
            // MGET answers with an array as HMGET does, so placeOf can walk either one.
            if (pos.ok()) found.push_back(placeOf(*source, pos.value));
        }
    } while (cursor != "0");
    return found;
}

// A cluster target's checkpoints of this shard: every run keeps a key in the shard's lowest
// slot, and each target master's floor in the lowest of the shard's slots it serves.
std::vector<FoundCheckpoint> clusterCheckpoints(const SlotMap& map,
                                                const FindCheckpointOptions& o) {
    // One slot for each master that serves part of the shard. With shard slots 0-8191 and masters
    // at 0-5460, 5461-10922 and 10923-16383, the anchors are 0 and 5461, and the third master adds
    // none.
    std::vector<int> anchors;
    for (size_t m = 0; m < map.masters().size(); ++m) {
        for (int s = 0; s < kClusterSlots; ++s) {
            if (map.ownerIndex(s) == static_cast<int>(m) && inShard(o.shardSlots, s)) {
                anchors.push_back(s);
                break;
            }
        }
    }
    std::vector<FoundCheckpoint> found;
    // Without an anchor there is no smallest element to dereference below.
    if (anchors.empty()) return found;
    const int home = *std::min_element(anchors.begin(), anchors.end());
    auto owner = RespConn::open(*map.ownerOf(home), "target",
                                targetCallOptions(o.targetAccess, o.timeoutSec));
    if (!owner.ok()) return found;
    // The slot can hold ordinary keys as well, so each name returned goes through
    // checkpointSourceOf.
    auto keys = owner.value.call(
        {"CLUSTER", "GETKEYSINSLOT", std::to_string(home), std::to_string(kMostCandidates)});
    if (!keys.ok()) return found;
    // A pass over the names alone comes first: a checkpoint under the given name settles the
    // matter, so it is returned without its place and no other master is asked.
    for (const Reply& k : keys.value.elements) {
        auto source = checkpointSourceOf(k.str);
        if (source == o.source) return {{o.source, "", -1}};
    }
    for (const Reply& k : keys.value.elements) {
        auto source = checkpointSourceOf(k.str);
        if (!source) continue;
        // The best place starts empty and is raised by each master that answers. Masters that
        // cannot be reached or refuse are skipped, and the source is listed even if no place was
        // read.
        FoundCheckpoint best{*source, "", -1};
        for (int slot : anchors) {
            // Each anchor belongs to a different master, so each needs its own connection: three
            // sources and two anchors make six.
            auto conn = RespConn::open(*map.ownerOf(slot), "target",
                                       targetCallOptions(o.targetAccess, o.timeoutSec));
            if (!conn.ok()) continue;
            auto fields = conn.value.call(
                {"HMGET", slotCheckpointKey(*source, slot), kPosField, kFloorField});
            if (!fields.ok()) continue;
            FoundCheckpoint at = placeOf(*source, fields.value);
            if (at.offset > best.offset) best = at;
        }
        found.push_back(std::move(best));
    }
    return found;
}

// The ids the source's stream goes by: its own and the one before (a promoted replica's).
std::vector<std::string> sourceIds(const FindCheckpointOptions& o) {
    // An empty list, as after any failure here, matches no checkpoint, so nothing is adopted.
    std::vector<std::string> ids;
    auto conn = RespConn::open(o.source, "source", {o.sourceAccess, 5000, 10});
    if (!conn.ok()) return ids;
    auto info = conn.value.call({"INFO", "replication"});
    if (!info.ok()) return ids;
    for (const char* field : {"master_replid", "master_replid2"}) {
        std::string id(infoField(info.value.str, field));
        // Redis reports forty zeros where there is no earlier id, so that value must not count as
        // one to match.
        if (!id.empty() && id != std::string(40, '0')) ids.push_back(id);
    }
    return ids;
}

void tell(const FindCheckpointOptions& o, const CheckpointChoice& c) {
    if (c.adopted) {
        logf(
            "target %s holds a checkpoint of this source written as --from=%s: the copy goes on "
            "under that name",
            printable(o.target).c_str(), printable(c.source).c_str());
    }
    for (const FoundCheckpoint& f : c.others) {
        std::string at = f.replId.empty() ? "a full copy it had not finished"
                                          : "replication id " + printable(f.replId) + ", offset " +
                                                std::to_string(f.offset);
        logf(
            "target %s holds keys of an earlier copy from %s (%s), not this source: its keys stay "
            "where this copy does not write the same ones (quorel verify shows them)",
            printable(o.target).c_str(), printable(f.source).c_str(), at.c_str());
    }
}

}  // namespace

std::optional<std::string> checkpointSourceOf(std::string_view key) {
    const OwnKeyName n = parseOwnKeyName(key);
    if (n.kind != OwnKeyName::Kind::Checkpoint && n.kind != OwnKeyName::Kind::SlotCheckpoint)
        return std::nullopt;
    return std::string(n.source);
}

// The source is left empty, since a value does not name it. A pos that says snapshot has no stream
// place and goes on to the floor parser.
std::optional<FoundCheckpoint> streamPlaceOf(std::string_view value) {
    auto pos = parseCheckpoint(value);
    if (pos.ok() && !pos.value.snapshot)
        return FoundCheckpoint{"", pos.value.replId, pos.value.offset};
    auto floor = parseFloor(value);
    if (floor.ok()) return FoundCheckpoint{"", floor.value.at.replId, floor.value.at.offset};
    return std::nullopt;
}

// Only checkpoints whose id is in ids compete, and the highest offset among them wins. With ids
// {A} and found h1 (A, 500) and h2 (C, 2000), h1 is adopted despite its lower offset and h2 goes
// into others. Without a match the given name stays and everything found is in others.
CheckpointChoice chooseCheckpoint(const std::string& given,
                                  const std::vector<FoundCheckpoint>& found,
                                  const std::vector<std::string>& ids) {
    CheckpointChoice c{given, false, {}};
    const FoundCheckpoint* best = nullptr;
    for (const FoundCheckpoint& f : found) {
        // The given name wins wherever it stands in the list, and others is then left empty.
        if (f.source == given) return {given, false, {}};
        bool ours = !f.replId.empty() && std::find(ids.begin(), ids.end(), f.replId) != ids.end();
        if (ours && (!best || f.offset > best->offset)) best = &f;
    }
    if (best) {
        c.source = best->source;
        c.adopted = true;
    }
    for (const FoundCheckpoint& f : found)
        if (f.source != c.source) c.others.push_back(f);
    return c;
}

std::string checkpointSourceName(const FindCheckpointOptions& o) {
    auto conn = RespConn::open(o.target, "target", targetCallOptions(o.targetAccess, o.timeoutSec));
    if (!conn.ok()) return o.source;
    auto cluster = isClusterNode(conn.value);
    if (!cluster.ok()) return o.source;
    std::vector<FoundCheckpoint> found;
    if (cluster.value) {
        auto map = readSlotMap(conn.value);
        if (map.ok()) found = clusterCheckpoints(map.value, o);
    } else {
        // The usual case, a checkpoint under the name given, needs no scan of the keys.
        auto there = conn.value.call({"EXISTS", checkpointKey(o.source)});
        // A failed EXISTS is treated like a key that is there: the given name is kept and no scan
        // is tried.
        if (!there.ok() || there.value.integer > 0) return o.source;
        found = standaloneCheckpoints(conn.value);
    }
    if (found.empty()) return o.source;
    // Checked before sourceIds is called, which spares a connection to the source. The single
    // entry clusterCheckpoints returns for the given name ends here.
    const bool mine = std::any_of(found.begin(), found.end(),
                                  [&](const FoundCheckpoint& f) { return f.source == o.source; });
    if (mine) return o.source;
    CheckpointChoice c = chooseCheckpoint(o.source, found, sourceIds(o));
    tell(o, c);
    return c.source;
}
