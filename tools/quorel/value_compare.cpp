/*
 * Decides whether a key on the target matches the same key on the source, and describes the first
 * difference found. compareKey() checks existence, then the value, then the expiry.
 * compareValues() accepts identical payloads at once, then compares the types, and only then
 * decodes both sides into ValueContent for compareContent(), which picks the comparison by kind.
 * An empty optional means no difference, and a filled one goes straight back to the caller. The
 * walks over names need both sides sorted alike, which decode() ensures by calling finish().
 */
#include "value_compare.h"

#include <charconv>
#include <cstdlib>

#include "dump_payload.h"
#include "escape.h"
#include "value_content.h"
#include "value_decoder.h"

namespace {

// Names in reasons stay short: the key is printed beside them already.
std::string quote(std::string_view s) {
    std::string out(1, '"');
    out += printable(s, 40);
    out += '"';
    return out;
}

std::string idText(StreamId id) {
    return std::to_string(id.ms) + "-" + std::to_string(id.seq);
}

std::string number(double d) {
    char buf[32];
    // Without a precision, to_chars writes the shortest text that reads back as the same double,
    // so two scores that differ never print alike. That takes at most 24 characters, which fits
    // the buffer.
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    return std::string(buf, r.ptr);
}

std::string timeText(int64_t ms) {
    return ms < 0 ? "none" : std::to_string(ms);
}

// Absent (negative) times agree only with each other; present ones within the tolerance.
bool timesAgree(int64_t a, int64_t b, int64_t tolerance) {
    if (a < 0 || b < 0) return a < 0 && b < 0;
    // With a tolerance of 1000, times 5000 and 6000 agree, while 5000 and 6001 do not.
    return std::llabs(a - b) <= tolerance;
}

Difference valueDiff(std::string reason) {
    return {DiffKind::Value, std::move(reason)};
}

using Found = std::optional<Difference>;

// Walks two sorted lists, calling same() on pairs with equal keys; the first key on one side
// only is reported as missing on the target or only on the target.
template <class T, class Key, class Same>
Found mergeWalk(const std::vector<T>& a, const std::vector<T>& b, Key key, const char* what,
                Same same) {
    size_t i = 0, j = 0;
    while (i < a.size() || j < b.size()) {
        // The end-of-list tests come first so that neither index is read past its list. With keys
        // {a, c} against {b, c}, a < b reports "a" as missing on target; with {b, c} against {a,
        // c} the second test reports "a" as only on target. Unsorted input would make this report
        // keys that both sides hold.
        if (j == b.size() || (i < a.size() && key(a[i]) < key(b[j])))
            return valueDiff(std::string(what) + " " + quote(key(a[i])) + " missing on target");
        if (i == a.size() || key(b[j]) < key(a[i]))
            return valueDiff(std::string(what) + " " + quote(key(b[j])) + " only on target");
        if (Found f = same(a[i], b[j])) return f;
        // Neither key was less than the other, so they are equal and both lists move on together.
        ++i, ++j;
    }
    return std::nullopt;
}

Found compareString(const std::string& a, const std::string& b) {
    if (a == b) return std::nullopt;
    // Stops at the first unequal byte or at the end of the shorter string: "abc" against "abcd"
    // differs from byte 3 (3 vs 4 bytes).
    size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
    return valueDiff("string differs from byte " + std::to_string(at) + " (" +
                     std::to_string(a.size()) + " vs " + std::to_string(b.size()) + " bytes)");
}

Found compareList(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    // Order matters in a list, so elements are compared by position, and before the lengths: [x,
    // y] against [x, z, w] is reported as element 1, not as length 2 vs 3.
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (a[i] != b[i]) return valueDiff("list element " + std::to_string(i) + " differs");
    if (a.size() != b.size())
        return valueDiff("list length " + std::to_string(a.size()) + " vs " +
                         std::to_string(b.size()));
    return std::nullopt;
}

Found compareHash(const ValueContent& a, const ValueContent& b, int64_t tolerance) {
    using F = ValueContent::Field;
    return mergeWalk(
        a.hash, b.hash, [](const F& f) -> const std::string& { return f.name; }, "hash field",
        [&](const F& x, const F& y) -> Found {
            if (x.value != y.value) return valueDiff("hash field " + quote(x.name) + " differs");
            // Field expiries get the same tolerance as the key's own, and are looked at only when
            // the field values match.
            if (!timesAgree(x.expireMs, y.expireMs, tolerance))
                return valueDiff("hash field " + quote(x.name) + " expires at " +
                                 timeText(x.expireMs) + " vs " + timeText(y.expireMs));
            return std::nullopt;
        });
}

Found compareEntries(const ValueContent& a, const ValueContent& b) {
    size_t i = 0, j = 0;
    // finish() does not sort entries, so this walk relies on their arriving in ascending ID order.
    // Unequal IDs tell which side lacks an entry: 5-0 against 7-0 means 5-0 is missing on target.
    for (; i < a.entries.size() && j < b.entries.size(); ++i, ++j) {
        const auto &x = a.entries[i], &y = b.entries[j];
        if (x.id < y.id) return valueDiff("stream entry " + idText(x.id) + " missing on target");
        if (y.id < x.id) return valueDiff("stream entry " + idText(y.id) + " only on target");
        // The fields of an entry are one string of length-prefixed names and values, so this
        // single comparison covers their number, order and content.
        if (x.fields != y.fields) return valueDiff("stream entry " + idText(x.id) + " differs");
    }
    if (i < a.entries.size())
        return valueDiff("stream entry " + idText(a.entries[i].id) + " missing on target");
    if (j < b.entries.size())
        return valueDiff("stream entry " + idText(b.entries[j].id) + " only on target");
    return std::nullopt;
}

// The counters every form records, then those both sides' forms record.
Found compareStreamMeta(const StreamMeta& a, const StreamMeta& b) {
    auto ids = [](const char* what, StreamId x, StreamId y) -> Found {
        if (x == y) return std::nullopt;
        return valueDiff(std::string("stream ") + what + " " + idText(x) + " vs " + idText(y));
    };
    if (a.length != b.length)
        return valueDiff("stream length " + std::to_string(a.length) + " vs " +
                         std::to_string(b.length));
    if (Found f = ids("last id", a.lastId, b.lastId)) return f;
    // Below version 2 on either side the remaining counters are not compared, so a stream stored
    // in the older form on one side can still match.
    if (a.version < 2 || b.version < 2) return std::nullopt;
    if (Found f = ids("first id", a.firstId, b.firstId)) return f;
    if (Found f = ids("max deleted id", a.maxDeletedId, b.maxDeletedId)) return f;
    if (a.entriesAdded != b.entriesAdded)
        return valueDiff("stream entries added " + std::to_string(a.entriesAdded) + " vs " +
                         std::to_string(b.entriesAdded));
    return std::nullopt;
}

// Delivery times and consumer seen/active times are left out: no command can set them.
Found compareGroup(const ValueContent::Group& x, const ValueContent::Group& y) {
    const std::string g = "stream group " + quote(x.name);
    if (x.lastDeliveredId != y.lastDeliveredId)
        return valueDiff(g + " last delivered id " + idText(x.lastDeliveredId) + " vs " +
                         idText(y.lastDeliveredId));
    // A negative count is an unknown one and matches anything; only two known counts can differ.
    if (x.entriesRead >= 0 && y.entriesRead >= 0 && x.entriesRead != y.entriesRead)
        return valueDiff(g + " entries read " + std::to_string(x.entriesRead) + " vs " +
                         std::to_string(y.entriesRead));
    size_t i = 0;
    // Pending entries are matched by ID in the order they arrived, the same ascending order that
    // streamConsumerPending() bisects on.
    for (; i < x.pending.size() && i < y.pending.size(); ++i) {
        const auto &p = x.pending[i], &q = y.pending[i];
        if (p.id < q.id) return valueDiff(g + " pending " + idText(p.id) + " missing on target");
        if (q.id < p.id) return valueDiff(g + " pending " + idText(q.id) + " only on target");
        if (p.owner != q.owner || p.deliveryCount != q.deliveryCount)
            return valueDiff(g + " pending " + idText(p.id) + " differs");
    }
    if (i < x.pending.size())
        return valueDiff(g + " pending " + idText(x.pending[i].id) + " missing on target");
    if (i < y.pending.size())
        return valueDiff(g + " pending " + idText(y.pending[i].id) + " only on target");
    // Consumers are compared by name alone, so the pair check has nothing to report. The temporary
    // label lives until the end of this full expression, which outlasts the walk that reads it.
    return mergeWalk(
        x.consumers, y.consumers, [](const std::string& s) -> const std::string& { return s; },
        (g + " consumer").c_str(), [](const std::string&, const std::string&) { return Found{}; });
}

Found compareStream(const ValueContent& a, const ValueContent& b) {
    // Entries go before the counters, so that a lost entry is named by its ID instead of showing
    // up only as a length of 3 vs 2.
    if (Found f = compareEntries(a, b)) return f;
    if (Found f = compareStreamMeta(a.meta, b.meta)) return f;
    using G = ValueContent::Group;
    return mergeWalk(
        a.groups, b.groups, [](const G& g) -> const std::string& { return g.name; }, "stream group",
        compareGroup);
}

Found compareContent(const ValueContent& a, const ValueContent& b, int64_t tolerance) {
    // Only a's kind is looked at: compareValues() has already returned if both payloads named
    // kinds and these differed.
    switch (a.kind) {
        case ValueKind::String:
            return compareString(a.string, b.string);
        case ValueKind::List:
            return compareList(a.items, b.items);
        case ValueKind::Set:
            return mergeWalk(
                a.items, b.items, [](const std::string& s) -> const std::string& { return s; },
                "set member", [](const std::string&, const std::string&) { return Found{}; });
        case ValueKind::Zset: {
            using M = std::pair<std::string, double>;
            return mergeWalk(
                a.zset, b.zset, [](const M& m) -> const std::string& { return m.first; },
                "zset member",
                [](const M& x, const M& y) -> Found {
                    if (x.second == y.second) return std::nullopt;  // -0 == 0
                    return valueDiff("zset member " + quote(x.first) + " score " +
                                     number(x.second) + " vs " + number(y.second));
                });
        }
        case ValueKind::Hash:
            return compareHash(a, b, tolerance);
        case ValueKind::Stream:
            return compareStream(a, b);
        case ValueKind::Module:
            // For a module value, string holds its raw bytes, which are compared as they are,
            // without knowing what they mean.
            if (a.moduleId == b.moduleId && a.string == b.string) return std::nullopt;
            return valueDiff("module value differs");
    }
    return std::nullopt;
}

Found decode(std::string_view payload, const char* side, ValueContent& out) {
    if (Error e = decodeDumpPayload(payload, out))
        return Difference{DiffKind::Unreadable, std::string(side) + " value: " + printable(e.msg)};
    // Puts names in the order mergeWalk() needs; without it, two sets with the same members in
    // different order would be reported as different.
    out.finish();
    return std::nullopt;
}

// The first byte of a DUMP payload is its type. When this returns false, kind may be unset and
// must not be read.
bool kindOf(std::string_view payload, ValueKind& kind) {
    return !payload.empty() && valueKindOf(static_cast<uint8_t>(payload[0]), kind);
}

}  // namespace

const char* diffKindName(DiffKind k) {
    // Indexed by DiffKind, so the order must follow the enum. A kind added without a name here
    // would yield a null pointer. The JSON report uses these names as keys too.
    static constexpr const char* kNames[kDiffKinds] = {"missing", "type", "value", "expiry",
                                                       "unreadable"};
    return kNames[static_cast<int>(k)];
}

std::optional<Difference> compareValues(std::string_view src, std::string_view dst,
                                        int64_t toleranceMs) {
    // Equal bytes are equal values and spare the decoding. Unequal bytes prove nothing yet, as one
    // value can be stored in several encodings, for instance a small hash as a listpack or as a
    // plain table.
    if (src == dst) return std::nullopt;
    ValueKind a, b;
    // The && chain makes sure a and b are compared only after both were set. If either type is not
    // recognised, decoding decides.
    if (kindOf(src, a) && kindOf(dst, b) && a != b)
        return Difference{DiffKind::Type,
                          std::string("type ") + valueKindName(a) + " vs " + valueKindName(b)};
    ValueContent x, y;
    if (Found f = decode(src, "source", x)) return f;
    if (Found f = decode(dst, "target", y)) return f;
    return compareContent(x, y, toleranceMs);
}

std::optional<Difference> compareKey(const KeySide& src, const KeySide& dst, int64_t toleranceMs) {
    // A key absent from the source is no difference here, whether or not the target holds it.
    if (!src.exists) return std::nullopt;
    if (!dst.exists) return Difference{DiffKind::Missing, "missing on target"};
    if (Found f = compareValues(src.payload, dst.payload, toleranceMs)) return f;
    // Reached only when the values match, so a key that differs in both value and expiry is
    // reported once, by its value.
    if (!timesAgree(src.pttlMs, dst.pttlMs, toleranceMs))
        return Difference{DiffKind::Expiry,
                          "ttl " + timeText(src.pttlMs) + " vs " + timeText(dst.pttlMs)};
    return std::nullopt;
}
