/*
 * Decides whether a key's source and target sides hold the same thing, and words the first
 * difference found. Existence is checked first, then the value, then the expiry. Payloads with
 * different bytes are decoded into a common content form and compared by kind, because equal
 * values can be serialised differently. Throughout, the first argument is the source and the
 * second the target; swapping them would turn "missing on target" into "only on target".
 */
#include "verify/value_compare.h"

#include <charconv>
#include <cstdlib>

#include "escape.h"
#include "snapshot/dump_payload.h"
#include "snapshot/value_decoder.h"
#include "snapshot/value_walker.h"
#include "verify/value_content.h"
#include "verify/vector_set.h"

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

// to_chars without a precision writes the shortest text that reads back as the same double, so two
// unequal scores never print alike. The longest such text is 24 characters, which fits the buffer.
// No terminating null is written, hence the explicit end.
std::string number(double d) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    return std::string(buf, r.ptr);
}

std::string timeText(int64_t ms) {
    return ms < 0 ? "none" : std::to_string(ms);
}

// Absent (negative) times agree only with each other; present ones within the tolerance.
bool timesAgree(int64_t a, int64_t b, int64_t tolerance) {
    // Without this line, no expiry (-1) against 500 ms would pass under a tolerance of 1000, the
    // gap being only 501.
    if (a < 0 || b < 0) return a < 0 && b < 0;
    // The bound is inclusive: with a tolerance of 1000, 5000 agrees with 6000 but not with 6001.
    return std::llabs(a - b) <= tolerance;
}

Difference valueDiff(std::string reason) {
    return {DiffKind::Value, std::move(reason)};
}

using Found = std::optional<Difference>;
using Content = ValueContent;
using Span = ValueContent::Span;

// Walks two lists sorted by name(content, element), calling same() on pairs with equal
// names; the first name on one side only is reported as missing on, or only on, the target.
template <class T, class Name, class Same>
Found mergeWalk(const Content& a, const std::vector<T>& as, const Content& b,
                const std::vector<T>& bs, Name name, std::string_view what, Same same) {
    // Both lists must be in ascending byte order of name. With a, c on the source and a, b on the
    // target, the first pair matches, then c meets b; b is smaller and can no longer turn up on
    // the source, so it is reported as only on target.
    size_t i = 0, j = 0;
    auto report = [&](std::string_view n, const char* where) {
        return valueDiff(std::string(what) + " " + quote(n) + where);
    };
    while (i < as.size() || j < bs.size()) {
        // The loop condition guarantees that when one list has run out the other still has an
        // element, so the index used in the report is valid.
        if (j == bs.size()) return report(name(a, as[i]), " missing on target");
        if (i == as.size()) return report(name(b, bs[j]), " only on target");
        std::string_view x = name(a, as[i]), y = name(b, bs[j]);
        if (x < y) return report(x, " missing on target");
        if (y < x) return report(y, " only on target");
        if (Found f = same(as[i], bs[j])) return f;
        // Both sides advance together because a name on one side only has already ended the walk.
        ++i, ++j;
    }
    return std::nullopt;
}

std::string_view spanName(const Content& c, const Span& s) {
    return c.text(s);
}

// For elements that are nothing but their name, such as set members and group consumers: once the
// names match there is nothing left to compare.
Found noDifference(const Span&, const Span&) {
    return std::nullopt;
}

Found compareString(const Content& a, const Content& b) {
    std::string_view x = a.text(a.string), y = b.text(b.string);
    if (x == y) return std::nullopt;
    // Finds the zero-based offset of the first difference. "abcd" against "abXd" gives byte 2; if
    // one string is a prefix of the other, as "abc" of "abcdef", it gives the shorter length, 3.
    size_t at = 0;
    while (at < x.size() && at < y.size() && x[at] == y[at]) ++at;
    return valueDiff("string differs from byte " + std::to_string(at) + " (" +
                     std::to_string(x.size()) + " vs " + std::to_string(y.size()) + " bytes)");
}

Found compareList(const Content& a, const Content& b) {
    // Lists are compared by position, as order is part of their value. The shared positions come
    // before the length, so an element added at the head usually shows as element 0 differing,
    // while one appended at the tail shows as "list length 2 vs 3".
    for (size_t i = 0; i < a.items.size() && i < b.items.size(); ++i)
        if (a.text(a.items[i]) != b.text(b.items[i]))
            return valueDiff("list element " + std::to_string(i) + " differs");
    if (a.items.size() != b.items.size())
        return valueDiff("list length " + std::to_string(a.items.size()) + " vs " +
                         std::to_string(b.items.size()));
    return std::nullopt;
}

Found compareZset(const Content& a, const Content& b) {
    using M = Content::Member;
    return mergeWalk(
        a, a.zset, b, b.zset, [](const Content& c, const M& m) { return c.text(m.name); },
        "zset member",
        [&](const M& x, const M& y) -> Found {
            // Scores must match exactly; the tolerance is for times only.
            if (x.score == y.score) return std::nullopt;  // -0 == 0
            return valueDiff("zset member " + quote(a.text(x.name)) + " score " + number(x.score) +
                             " vs " + number(y.score));
        });
}

Found compareHash(const Content& a, const Content& b, int64_t tolerance) {
    using F = Content::Field;
    return mergeWalk(
        a, a.hash, b, b.hash, [](const Content& c, const F& f) { return c.text(f.name); },
        "hash field",
        [&](const F& x, const F& y) -> Found {
            // The value is checked before the expiry, so a field that differs in both is reported
            // for its value.
            if (a.text(x.value) != b.text(y.value))
                return valueDiff("hash field " + quote(a.text(x.name)) + " differs");
            // A field that expires on one side only differs whatever the tolerance.
            if (!timesAgree(x.expireMs, y.expireMs, tolerance))
                return valueDiff("hash field " + quote(a.text(x.name)) + " expires at " +
                                 timeText(x.expireMs) + " vs " + timeText(y.expireMs));
            return std::nullopt;
        });
}

Found compareEntries(const Content& a, const Content& b) {
    size_t i = 0, j = 0;
    // Entries must be in ascending id order on both sides. The first mismatch returns, so the two
    // indexes stay equal and a plain parallel walk is enough.
    for (; i < a.entries.size() && j < b.entries.size(); ++i, ++j) {
        const auto &x = a.entries[i], &y = b.entries[j];
        if (x.id < y.id) return valueDiff("stream entry " + idText(x.id) + " missing on target");
        if (y.id < x.id) return valueDiff("stream entry " + idText(y.id) + " only on target");
        if (a.text(x.fields) != b.text(y.fields))
            return valueDiff("stream entry " + idText(x.id) + " differs");
    }
    // All shared positions matched, so at most one side has entries left, and the first of them is
    // the one to name.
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
    // If either side's form is older than version 2, only the length and last id are compared:
    // version 1 against 3 stops here, as the older form has no values for the checks below.
    if (a.version < 2 || b.version < 2) return std::nullopt;
    if (Found f = ids("first id", a.firstId, b.firstId)) return f;
    if (Found f = ids("max deleted id", a.maxDeletedId, b.maxDeletedId)) return f;
    if (a.entriesAdded != b.entriesAdded)
        return valueDiff("stream entries added " + std::to_string(a.entriesAdded) + " vs " +
                         std::to_string(b.entriesAdded));
    return std::nullopt;
}

// Delivery times and consumer seen/active times are left out: no command can set them.
Found compareGroup(const Content& a, const Content::Group& x, const Content& b,
                   const Content::Group& y) {
    const std::string g = "stream group " + quote(a.text(x.name));
    if (x.lastDeliveredId != y.lastDeliveredId)
        return valueDiff(g + " last delivered id " + idText(x.lastDeliveredId) + " vs " +
                         idText(y.lastDeliveredId));
    // A negative count means the number is not known, so it is not held against the other side: -1
    // against 7 passes, 5 against 7 is reported.
    if (x.entriesRead >= 0 && y.entriesRead >= 0 && x.entriesRead != y.entriesRead)
        return valueDiff(g + " entries read " + std::to_string(x.entriesRead) + " vs " +
                         std::to_string(y.entriesRead));
    size_t i = 0;
    // The same parallel walk as for stream entries, so pending entries must be in id order too.
    for (; i < x.pending.size() && i < y.pending.size(); ++i) {
        const auto &p = x.pending[i], &q = y.pending[i];
        if (p.id < q.id) return valueDiff(g + " pending " + idText(p.id) + " missing on target");
        if (q.id < p.id) return valueDiff(g + " pending " + idText(q.id) + " only on target");
        // The owner is compared by name, since the two sides' spans point into different contents.
        if (a.text(p.owner) != b.text(q.owner) || p.deliveryCount != q.deliveryCount)
            return valueDiff(g + " pending " + idText(p.id) + " differs");
    }
    if (i < x.pending.size())
        return valueDiff(g + " pending " + idText(x.pending[i].id) + " missing on target");
    if (i < y.pending.size())
        return valueDiff(g + " pending " + idText(y.pending[i].id) + " only on target");
    // Pending owners do not cover consumers that have nothing pending, so the consumer names are
    // compared as well.
    return mergeWalk(a, x.consumers, b, y.consumers, spanName, g + " consumer", noDifference);
}

Found compareStream(const Content& a, const Content& b) {
    // Entries go before the counters, so a lost entry is reported by its id and not merely as a
    // different length.
    if (Found f = compareEntries(a, b)) return f;
    if (Found f = compareStreamMeta(a.meta, b.meta)) return f;
    using G = Content::Group;
    return mergeWalk(
        a, a.groups, b, b.groups, [](const Content& c, const G& g) { return c.text(g.name); },
        "stream group", [&](const G& x, const G& y) { return compareGroup(a, x, b, y); });
}

Found compareVectorSets(const VectorSetContent& a, const VectorSetContent& b) {
    // Checked first because elements of different shapes cannot be compared meaningfully.
    if (a.shape != b.shape) return valueDiff("vector set of another dimension or quantization");
    size_t i = 0, j = 0;
    // Relies on the elements being sorted by name on both sides, like mergeWalk, but the names are
    // read directly from the elements and not through a content.
    for (; i < a.elements.size() && j < b.elements.size(); ++i, ++j) {
        const auto &x = a.elements[i], &y = b.elements[j];
        if (x.name < y.name)
            return valueDiff("vector set element " + quote(x.name) + " missing on target");
        if (y.name < x.name)
            return valueDiff("vector set element " + quote(y.name) + " only on target");
        if (x.rest != y.rest) return valueDiff("vector set element " + quote(x.name) + " differs");
    }
    if (i < a.elements.size())
        return valueDiff("vector set element " + quote(a.elements[i].name) + " missing on target");
    if (j < b.elements.size())
        return valueDiff("vector set element " + quote(b.elements[j].name) + " only on target");
    return std::nullopt;
}

// A vector set's content, not its bytes: servers holding the same elements link them apart.
Found compareModule(const Content& a, const Content& b) {
    std::string_view x = a.text(a.string), y = b.text(b.string);
    // Identical bytes settle it for any module type, without knowing how that module stores its
    // data.
    if (a.moduleId == b.moduleId && x == y) return std::nullopt;
    if (a.moduleId == b.moduleId && moduleTypeName(a.moduleId) == "vectorset") {
        auto vx = readVectorSet(x), vy = readVectorSet(y);
        // If either side cannot be read as a vector set, the comparison falls through to the
        // general answer below, so differing bytes are still reported as a difference.
        if (vx.ok() && vy.ok()) return compareVectorSets(vx.value, vy.value);
    }
    return valueDiff("module value differs");
}

Found compareContent(const Content& a, const Content& b, int64_t tolerance) {
    // Only the first side's kind is looked at; compareValues() has already turned away pairs whose
    // kinds are known to differ.
    switch (a.kind) {
        case ValueKind::String:
            return compareString(a, b);
        case ValueKind::List:
            return compareList(a, b);
        case ValueKind::Set:
            // Sets use the same items as lists but are matched by name, so the items must be
            // sorted and their original order does not count.
            return mergeWalk(a, a.items, b, b.items, spanName, "set member", noDifference);
        case ValueKind::Zset:
            return compareZset(a, b);
        case ValueKind::Hash:
            return compareHash(a, b, tolerance);
        case ValueKind::Stream:
            return compareStream(a, b);
        case ValueKind::Module:
            return compareModule(a, b);
    }
    return std::nullopt;
}

Found decode(std::string_view payload, const char* side, Content& out) {
    // The content is reused from call to call, so what the previous key left in it must go first.
    out.clear();
    if (Error e = decodeDumpPayload(payload, out))
        return Difference{DiffKind::Unreadable, std::string(side) + " value: " + printable(e.msg)};
    out.finish();
    return std::nullopt;
}

// The footer's format tells how to read the type byte: the engines number some types apart.
std::optional<ValueKind> kindOf(std::string_view payload) {
    std::optional<uint8_t> type = dumpValueType(payload);
    if (!type) return std::nullopt;
    return valueKindOf(*type);
}

}  // namespace

const char* diffKindName(DiffKind k) {
    // Indexed by the enum's value, so the order must follow DiffKind. A kind added without a name
    // here would leave a null pointer at the end of the array.
    static constexpr const char* kNames[kDiffKinds] = {"missing", "type",       "value",
                                                       "expiry",  "unreadable", "extra"};
    return kNames[static_cast<int>(k)];
}

std::optional<Difference> compareValues(std::string_view src, std::string_view dst,
                                        int64_t toleranceMs) {
    // The usual case for a good copy, and the cheap one: nothing is decoded, so identical payloads
    // count as equal even if their type is unknown here.
    if (src == dst) return std::nullopt;
    // Kinds are compared, not raw type bytes, because one kind can have several encodings. If
    // either kind cannot be told, this check is skipped and decoding has to settle the matter.
    auto a = kindOf(src), b = kindOf(dst);
    if (a && b && *a != *b)
        return Difference{DiffKind::Type,
                          std::string("type ") + valueKindName(*a) + " vs " + valueKindName(*b)};
    // Kept from call to call, so values of similar size need no new memory.
    thread_local Content x, y;
    // The source is decoded first, so when neither side can be read the source is the one
    // reported.
    if (Found f = decode(src, "source", x)) return f;
    if (Found f = decode(dst, "target", y)) return f;
    return compareContent(x, y, toleranceMs);
}

std::optional<Difference> compareKey(const KeySide& src, const KeySide& dst, int64_t toleranceMs) {
    // A key gone from the source, or whose slot the source node no longer serves, gives nothing to
    // compare against, so it counts as no difference even if the target has it.
    if (!src.exists) return std::nullopt;
    if (!dst.exists) return Difference{DiffKind::Missing, "missing on target"};
    // The value comes before the expiry, and only one difference is returned per key, so a key
    // differing in both is counted under its value.
    if (Found f = compareValues(src.payload, dst.payload, toleranceMs)) return f;
    // The times are what remained when each server answered, so even a good copy shows small gaps.
    // With a tolerance of 1000, 60000 against 59200 agrees, while 60000 against 58000 is reported.
    if (!timesAgree(src.pttlMs, dst.pttlMs, toleranceMs))
        return Difference{DiffKind::Expiry,
                          "ttl " + timeText(src.pttlMs) + " vs " + timeText(dst.pttlMs)};
    return std::nullopt;
}
