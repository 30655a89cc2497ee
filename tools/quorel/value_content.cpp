/*
 * Collects a decoded value, handed over in pieces through callbacks, into plain containers that
 * two sides can be compared by. begin() sets the kind, the other callbacks append in order of
 * arrival, and finish() must run once at the end to sort what has no order of its own. Stream
 * callbacks build on the latest one: a group comes before its pending entries and consumers, and a
 * consumer before its own pending IDs.
 */
#include "value_content.h"

#include <algorithm>

namespace {

// The length keeps neighbours apart: "ab", "c" gives 2:ab1:c while "a", "bc" gives 1:a2:bc, where
// plain joining would make both abc.
void appendSized(std::string& out, std::string_view s) {
    out += std::to_string(s.size());
    out += ':';
    out.append(s);
}

}  // namespace

Error ValueContent::begin(ValueKind k, uint8_t) {
    kind = k;
    return {};
}

Error ValueContent::stringPiece(const Piece& p) {
    if (p.offset == 0) string.clear();
    string.append(p.bytes);
    return {};
}

Error ValueContent::listElement(const Piece& p) {
    // Offset 0 opens a new element; later pieces extend the last one, so the pieces of two
    // elements must not interleave.
    if (p.offset == 0) items.emplace_back();
    items.back().append(p.bytes);
    return {};
}

Error ValueContent::setMember(std::string_view m) {
    items.emplace_back(m);
    return {};
}

Error ValueContent::zsetMember(std::string_view m, double score) {
    zset.emplace_back(std::string(m), score);
    return {};
}

Error ValueContent::hashField(std::string_view f, std::string_view v, int64_t expireMs) {
    hash.push_back({std::string(f), std::string(v), expireMs});
    return {};
}

Error ValueContent::streamEntry(StreamId id, std::span<const StreamField> fields) {
    Entry e{id, {}};
    for (const StreamField& f : fields) {
        appendSized(e.fields, f.field);
        appendSized(e.fields, f.value);
    }
    entries.push_back(std::move(e));
    return {};
}

Error ValueContent::streamMeta(const StreamMeta& m) {
    meta = m;
    return {};
}

Error ValueContent::streamGroup(const StreamGroup& g) {
    groups.push_back({std::string(g.name), g.lastDeliveredId, g.entriesRead, {}, {}});
    return {};
}

Error ValueContent::streamGroupPending(const StreamPending& p) {
    groups.back().pending.push_back({p.id, p.deliveryCount, {}});
    return {};
}

Error ValueContent::streamConsumer(const StreamConsumer& c) {
    groups.back().consumers.emplace_back(c.name);
    return {};
}

// The group's pending list is in ascending ID order, so the owner is found by bisection.
Error ValueContent::streamConsumerPending(StreamId id) {
    Group& g = groups.back();
    auto it = std::lower_bound(g.pending.begin(), g.pending.end(), id,
                               [](const Pending& p, StreamId x) { return p.id < x; });
    if (it == g.pending.end() || it->id != id)
        return Error{"a consumer's pending entry is not in its group's pending list"};
    // The owner is kept as a name, so it stays right when finish() reorders the consumers.
    it->owner = g.consumers.back();
    return {};
}

Error ValueContent::moduleValue(uint64_t id) {
    moduleId = id;
    return {};
}

Error ValueContent::moduleBytes(std::string_view raw) {
    string.append(raw);
    return {};
}

void ValueContent::finish() {
    // Sets and lists share items, and a list's order is part of its value, so only a set is
    // sorted.
    if (kind == ValueKind::Set) std::sort(items.begin(), items.end());
    // By member and not by score, since the comparison pairs members by name.
    std::sort(zset.begin(), zset.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    std::sort(hash.begin(), hash.end(),
              [](const Field& a, const Field& b) { return a.name < b.name; });
    std::sort(groups.begin(), groups.end(),
              [](const Group& a, const Group& b) { return a.name < b.name; });
    for (Group& g : groups) std::sort(g.consumers.begin(), g.consumers.end());
}
