/*
 * Collects one decoded value through the sink callbacks into vectors whose spans index one shared
 * byte buffer, then sorts what has no order of its own so that two values can be compared position
 * by position. Stream callbacks depend on their order: a group comes before its pending entries
 * and consumers, and a consumer before its own pending IDs, because each attaches to the latest
 * one added. Spans are offsets rather than pointers, so they survive the buffer's growth but not
 * clear().
 */
#include "verify/value_content.h"

#include <algorithm>

namespace {

// A buffer grown past this by one large value is given back rather than kept for the next.
constexpr size_t kKeepBytes = 64 << 20;

template <class T>
void reset(std::vector<T>& v) {
    // clear() on a vector leaves its capacity alone, so an oversized one is swapped with an empty
    // temporary that frees the memory as it goes away.
    if (v.capacity() * sizeof(T) > kKeepBytes)
        std::vector<T>().swap(v);
    else
        v.clear();
}

}  // namespace

ValueContent::Span ValueContent::keep(std::string_view s) {
    Span span{bytes_.size(), s.size()};
    bytes_.append(s);
    return span;
}

// Only the latest span grows, so its bytes stay contiguous.
void ValueContent::extend(Span& span, std::string_view s) {
    bytes_.append(s);
    span.size += s.size();
}

void ValueContent::clear() {
    if (bytes_.capacity() > kKeepBytes)
        std::string().swap(bytes_);
    else
        bytes_.clear();
    string = {};
    reset(items);
    reset(zset);
    reset(hash);
    reset(entries);
    groups.clear();
    meta = {};
    moduleId = 0;
}

Error ValueContent::begin(ValueKind k, uint8_t) {
    kind = k;
    string = {bytes_.size(), 0};
    return {};
}

Error ValueContent::stringPiece(const Piece& p) {
    extend(string, p.bytes);
    return {};
}

Error ValueContent::listElement(const Piece& p) {
    // Offset 0 opens a new element and later pieces grow it: "ab" at 0, then "cd" at 2, make the
    // one item "abcd". Without that first piece, items.back() would be the wrong element or none.
    if (p.offset == 0) items.push_back({bytes_.size(), 0});
    extend(items.back(), p.bytes);
    return {};
}

Error ValueContent::setMember(std::string_view m) {
    items.push_back(keep(m));
    return {};
}

Error ValueContent::zsetMember(std::string_view m, double score) {
    zset.push_back({keep(m), score});
    return {};
}

Error ValueContent::hashField(std::string_view f, std::string_view v, int64_t expireMs) {
    Span name = keep(f);
    hash.push_back({name, keep(v), expireMs});
    return {};
}

Error ValueContent::streamEntry(StreamId id, std::span<const StreamField> fields) {
    Entry e{id, {bytes_.size(), 0}};
    for (const StreamField& f : fields) {
        // The lengths keep the boundaries visible: field "a" with value "bc" gives 1:a2:bc, while
        // "ab" with "c" gives 2:ab1:c.
        for (std::string_view s : {f.field, f.value}) {
            extend(e.fields, std::to_string(s.size()));
            extend(e.fields, ":");
            extend(e.fields, s);
        }
    }
    entries.push_back(e);
    return {};
}

Error ValueContent::streamMeta(const StreamMeta& m) {
    meta = m;
    return {};
}

Error ValueContent::streamGroup(const StreamGroup& g) {
    groups.push_back({keep(g.name), g.lastDeliveredId, g.entriesRead, {}, {}});
    return {};
}

Error ValueContent::streamGroupPending(const StreamPending& p) {
    groups.back().pending.push_back({p.id, p.deliveryCount, {}});
    return {};
}

Error ValueContent::streamConsumer(const StreamConsumer& c) {
    groups.back().consumers.push_back(keep(c.name));
    return {};
}

// The group's pending list is in ascending ID order, so the owner is found by bisection.
Error ValueContent::streamConsumerPending(StreamId id) {
    Group& g = groups.back();
    auto it = std::lower_bound(g.pending.begin(), g.pending.end(), id,
                               [](const Pending& p, StreamId x) { return p.id < x; });
    // lower_bound stops at the first ID not below the one sought, which may be a later entry,
    // hence the test for equality.
    if (it == g.pending.end() || it->id != id)
        return Error{"a consumer's pending entry is not in its group's pending list"};
    it->owner = g.consumers.back();
    return {};
}

Error ValueContent::moduleValue(uint64_t id) {
    moduleId = id;
    return {};
}

Error ValueContent::moduleBytes(std::string_view raw) {
    extend(string, raw);
    return {};
}

void ValueContent::finish() {
    auto byText = [this](Span a, Span b) { return text(a) < text(b); };
    // A list's order is part of its value, so only a set's items are sorted.
    if (kind == ValueKind::Set) std::sort(items.begin(), items.end(), byText);
    std::sort(zset.begin(), zset.end(),
              [&](const Member& a, const Member& b) { return byText(a.name, b.name); });
    std::sort(hash.begin(), hash.end(),
              [&](const Field& a, const Field& b) { return byText(a.name, b.name); });
    std::sort(groups.begin(), groups.end(),
              [&](const Group& a, const Group& b) { return byText(a.name, b.name); });
    // Pending entries hold a copy of their owner's span, not an index, so reordering the consumers
    // leaves them right.
    for (Group& g : groups) std::sort(g.consumers.begin(), g.consumers.end(), byText);
}
