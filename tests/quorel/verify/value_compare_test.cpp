/*
 * Builds serialized values by hand and checks that compareValues and compareKey judge them by
 * content, not by their bytes. Helpers in the unnamed namespace write one logical value in several
 * encodings, and dumpOf wraps each as a payload with its type number. Two tables then drive
 * compareValues: pairs that hold the same content and must yield no difference, and pairs that
 * must yield a given kind and reason. A last table drives compareKey, which adds presence and
 * remaining time to live to the value. The stream cases share one fixture, and each case alters
 * its own copy of it.
 */
#include "verify/value_compare.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/rdb_builder.h"

namespace {

using Strings = std::vector<std::string>;

// Items are written in the order given, so for lists the caller's order is the element order, and
// for hashes and sorted sets the caller has to interleave the pairs first.
std::string listpackOf(const Strings& items) {
    Listpack lp;
    for (const auto& i : items) lp.item(i);
    return lp.build();
}

std::string ziplistOf(const Strings& items) {
    Ziplist zl;
    for (const auto& i : items) zl.item(i);
    return zl.build();
}

// A list of the newest form: each node packed, or plain when it is a single string marked so.
std::string quicklist2(const std::vector<Strings>& nodes, const Strings& plain = {}) {
    // The leading length counts nodes, not elements. Each node then starts with 2 for packed or 1
    // for plain, and plain nodes come after the packed ones, so a plain string is at the tail of
    // the list. With nodes {{"a","b","1"}} and plain {"2"} this writes 2, then 2 and a listpack of
    // three, then 1 and "2": a list of four.
    Rdb r;
    r.len(nodes.size() + plain.size());
    for (const auto& n : nodes) r.len(2).str(listpackOf(n));
    for (const auto& p : plain) r.len(1).str(p);
    return dumpOf(18, r.b);
}

// The packed form has no pairs of its own: field and value simply alternate, so {f1,v1},{f2,2}
// becomes the four items f1, v1, f2, 2.
std::string hashListpack(const std::vector<std::pair<std::string, std::string>>& fields) {
    Strings flat;
    for (const auto& [f, v] : fields) flat.insert(flat.end(), {f, v});
    return dumpOf(16, Rdb{}.str(listpackOf(flat)).b);
}

// Here the length is the number of pairs, not of strings, and the pairs stay in the caller's
// order, which lets a case write the same hash in another order.
std::string hashTable(const std::vector<std::pair<std::string, std::string>>& fields) {
    Rdb r;
    r.len(fields.size());
    for (const auto& [f, v] : fields) r.str(f).str(v);
    return dumpOf(4, r.b);
}

// Field expiry as 7.4 writes it: the listpack form with absolute times, and the table form
// with times relative to the smallest.
struct TtlField {
    std::string name, value;
    // An absolute time in milliseconds; both writers below treat 0 as no expiry and leave it out
    // of the minimum.
    int64_t at = 0;  // 0: none
};

// Items go in threes of name, value and absolute time, with 0 for a field that does not expire.
// The smallest time goes in front of the listpack as eight bytes.
std::string hashListpackEx(const std::vector<TtlField>& fields) {
    Listpack lp;
    int64_t min = 0;
    for (const auto& f : fields) {
        lp.item(f.name).item(f.value).num(f.at);
        // Zero cannot take part in the minimum, or one field without expiry would pull it down to
        // 0. While min is still 0, the first real time replaces it.
        if (f.at && (!min || f.at < min)) min = f.at;
    }
    return dumpOf(25, Rdb{}.le(static_cast<uint64_t>(min), 8).str(lp.build()).b, 12);
}

std::string hashTableEx(const std::vector<TtlField>& fields) {
    int64_t min = 0;
    for (const auto& f : fields)
        if (f.at && (!min || f.at < min)) min = f.at;
    Rdb r;
    r.le(static_cast<uint64_t>(min), 8).len(fields.size());
    // One is added because 0 already means no expiry, so the field with the smallest time is
    // written as 1. For times 4102444800000 and 4102444800123 the minimum is the first, and the
    // fields get 1 and 124; a field with no time gets 0.
    for (const auto& f : fields)
        r.len(f.at ? static_cast<uint64_t>(f.at - min + 1) : 0).str(f.name).str(f.value);
    return dumpOf(24, r.b, 12);
}

// Scores are passed as text, so a case decides how a number is spelled, while zsetSkiplist takes a
// double and writes it in binary.
std::string zsetListpack(const std::vector<std::pair<std::string, std::string>>& members) {
    Strings flat;
    for (const auto& [m, s] : members) flat.insert(flat.end(), {m, s});
    return dumpOf(17, Rdb{}.str(listpackOf(flat)).b);
}

std::string zsetSkiplist(const std::vector<std::pair<std::string, double>>& members) {
    Rdb r;
    r.len(members.size());
    for (const auto& [m, s] : members) r.str(m).binaryDouble(s);
    return dumpOf(5, r.b);
}

// Members are written in the given order and an empty list gives a set of length 0, which the
// escaped names case uses as its target.
std::string setTable(const Strings& members) {
    Rdb r;
    r.len(members.size());
    for (const auto& m : members) r.str(m);
    return dumpOf(2, r.b);
}

std::string stringOf(std::string_view s) {
    return dumpOf(0, Rdb{}.str(s).b);
}

// A stream with one group whose two pending entries belong to alice and bob.
StreamBuild stream(int version) {
    // The counters are set by hand and have to agree with the nodes: four entries were added, 1-2
    // is marked deleted, and so the length is 3, the largest deleted ID is 1-2 and the last ID is
    // 5-0.
    StreamBuild s;
    s.version = version;
    s.node({{1, 1, {{"f", "v"}}}, {1, 2, {{"f", "w"}}, true}, {1, 3, {{"g", "x"}}}});
    s.node({{5, 0, {{"a", "b"}}}});
    s.length = 3;
    s.lastMs = 5;
    s.firstMs = s.firstSeq = 1;
    s.maxDelMs = 1;
    s.maxDelSeq = 2;
    s.entriesAdded = 4;
    // The group's last delivered ID is 5-0. Entries read is 3 from version 2 on and -1, unknown,
    // for version 1. Each pending ID stands twice, once in the group's list with its delivery data
    // and once under the consumer that owns it: 1-1 under alice and 1-3 under bob.
    s.groups = {{"g1",
                 5,
                 0,
                 version >= 2 ? 3 : -1,
                 {{1, 1, 100, 2}, {1, 3, 200, 1}},
                 {{"alice", 300, 250, {{1, 1}}}, {"bob", 400, -1, {{1, 3}}}}}};
    return s;
}

std::string dumpStream(const StreamBuild& s) {
    return dumpOf(s.type(), s.value(), 11);
}

// Each call builds a fresh stream, so one case's change cannot reach another. The counters are not
// recomputed after the change, so a change that adds an entry must update length and last ID
// itself.
template <class F>
std::string streamWith(F change, int version = 3) {
    StreamBuild s = stream(version);
    change(s);
    return dumpStream(s);
}

}  // namespace

// Equal content is equal whatever the encoding, element order of unordered kinds, or the
// times no command can reproduce.
TEST(QuorelValueCompare, EqualContentAcrossEncodings) {
    // Letters and digits are mixed because some encodings store "1" and "2" as integers; they must
    // compare equal to the same digits kept as text.
    const Strings list = {"a", "b", "1", "2"};
    struct Case {
        const char* name;
        std::string a, b;
    } cases[] = {
        {"list: one listpack node vs nodes of one", quicklist2({list}),
         quicklist2({{"a"}, {"b"}, {"1"}, {"2"}})},
        {"list: listpack vs plain nodes", quicklist2({list}), quicklist2({{"a", "b", "1"}}, {"2"})},
        {"list: ziplist quicklist vs listpack", dumpOf(14, Rdb{}.len(1).str(ziplistOf(list)).b),
         quicklist2({list})},
        {"list: oldest linked form",
         dumpOf(1, Rdb{}.len(4).str("a").str("b").strInt(1).strInt(2).b), quicklist2({list})},
        {"set: intset vs table", dumpOf(11, Rdb{}.str(intset(2, {-5, 1, 2, 300})).b),
         setTable({"300", "1", "-5", "2"})},
        {"set: listpack vs table", dumpOf(20, Rdb{}.str(listpackOf({"x", "1", "y"})).b),
         setTable({"y", "x", "1"})},
        {"zset: listpack vs skiplist, -0 is 0", zsetListpack({{"a", "0"}, {"b", "2.5"}}),
         zsetSkiplist({{"b", 2.5}, {"a", -0.0}})},
        {"zset: text scores", dumpOf(3, Rdb{}.len(1).str("m").u8(3).raw("1.5").b),
         zsetListpack({{"m", "1.5"}})},
        {"hash: listpack vs table", hashListpack({{"f1", "v1"}, {"f2", "2"}}),
         hashTable({{"f2", "2"}, {"f1", "v1"}})},
        {"hash: ziplist vs zipmap", dumpOf(13, Rdb{}.str(ziplistOf({"f", "v"})).b),
         dumpOf(9, Rdb{}.str(zipmap({{"f", "v"}})).b)},
        {"hash: field expiry, listpack vs table",
         hashListpackEx({{"a", "1", 0}, {"b", "2", 4102444800000}, {"c", "3", 4102444800123}}),
         hashTableEx({{"c", "3", 4102444800123}, {"a", "1", 0}, {"b", "2", 4102444800000}})},
        {"hash: expiry within tolerance", hashListpackEx({{"b", "2", 4102444800000}}),
         hashListpackEx({{"b", "2", 4102444800999}})},
        {"string: integer vs text", dumpOf(0, Rdb{}.strInt(12345).b), stringOf("12345")},
        {"string: compressed vs plain", dumpOf(0, Rdb{}.strLzf(std::string(300, 'q')).b),
         stringOf(std::string(300, 'q'))},
        {"stream: first vs third form", dumpStream(stream(1)), dumpStream(stream(3))},
        {"stream: other delivery and consumer times", dumpStream(stream(3)),
         streamWith([](StreamBuild& s) {
             // These three times move while owners, IDs and delivery counts stay, so the pair is
             // equal only if the comparison leaves such times out.
             s.groups[0].pending[0].deliveryTime = 999;
             s.groups[0].consumers[0].seen = 1;
             s.groups[0].consumers[1].active = 7;
         })},
        {"stream: entries read unknown on one side",
         streamWith([](StreamBuild& s) { s.groups[0].entriesRead = -1; }), dumpStream(stream(3))},
    };
    for (const auto& c : cases) {
        // Byte-equal payloads are accepted without decoding, so a pair that happened to have the
        // same bytes would pass and prove nothing about the encodings.
        ASSERT_NE(c.a, c.b) << c.name << ": must take the decoding path";
        // The tolerance of 1000 ms also applies to field expiry: the pair whose times end in 000
        // and 999 is 999 ms apart and counts as equal.
        auto d = compareValues(c.a, c.b, 1000);
        EXPECT_FALSE(d.has_value()) << c.name << ": " << (d ? d->reason : "");
    }
}

TEST(QuorelValueCompare, DifferencesNameTheFirstOne) {
    // Elements are numbered from 0, so replacing the fourth one, "2", by "X" is reported as
    // element 3.
    const Strings list = {"a", "b", "1", "2"};
    struct Case {
        const char* name;
        std::string src, dst;
        DiffKind kind;
        // Matched as a prefix of the real reason. For "hello" and "help" the first three bytes
        // agree, so the difference is at byte 3. In the escaped names case the control byte is
        // shown as \x01 and the backslash is doubled, while the quote inside the name stays as it
        // is.
        std::string reason;
    } cases[] = {
        {"list element", quicklist2({list}), quicklist2({{"a", "b", "1", "X"}}), DiffKind::Value,
         "list element 3 differs"},
        {"list longer", quicklist2({list}), quicklist2({list, {"z"}}), DiffKind::Value,
         "list length 4 vs 5"},
        {"set member", setTable({"a", "b"}), setTable({"b"}), DiffKind::Value,
         "set member \"a\" missing on target"},
        {"hash field added", hashListpack({{"f", "v"}}), hashTable({{"f", "v"}, {"new", "1"}}),
         DiffKind::Value, "hash field \"new\" only on target"},
        {"hash value", hashListpack({{"f", "v"}}), hashTable({{"f", "w"}}), DiffKind::Value,
         "hash field \"f\" differs"},
        {"hash field expiry", hashListpackEx({{"b", "2", 4102444800000}}),
         hashListpackEx({{"b", "2", 4102444805000}}), DiffKind::Value,
         "hash field \"b\" expires at 4102444800000 vs 4102444805000"},
        {"hash field expiry lost", hashListpackEx({{"b", "2", 4102444800000}}),
         hashListpack({{"b", "2"}}), DiffKind::Value,
         "hash field \"b\" expires at 4102444800000 vs none"},
        {"zset score", zsetListpack({{"m", "1"}}), zsetSkiplist({{"m", 1.5}}), DiffKind::Value,
         "zset member \"m\" score 1 vs 1.5"},
        {"string", stringOf("hello"), stringOf("help"), DiffKind::Value,
         "string differs from byte 3 (5 vs 4 bytes)"},
        {"escaped names", setTable({std::string("\x01\"q\\", 4)}), setTable({}), DiffKind::Value,
         "set member \"\\x01\"q\\\\\" missing on target"},
        {"type", stringOf("x"), quicklist2({{"x"}}), DiffKind::Type, "type string vs list"},
        {"stream entry added", dumpStream(stream(3)), streamWith([](StreamBuild& s) {
             // Length and last ID now differ as well, but the expected reason is the entry, so
             // entries have to be compared before these counters.
             s.node({{6, 0, {{"n", "1"}}}});
             s.length = 4;
             s.lastMs = 6;
         }),
         DiffKind::Value, "stream entry 6-0 only on target"},
        {"stream entry value", dumpStream(stream(3)), streamWith([](StreamBuild& s) {
             // The node keeps its ID and all counters, and only the field's value turns from b to
             // c, so nothing but the entry's content can give the difference away.
             s.nodes[1] = {Rdb{}.id(5, 0).b,
                           streamNodeListpack(5, 0, {"a"}, {{5, 0, {{"a", "c"}}}})};
         }),
         DiffKind::Value, "stream entry 5-0 differs"},
        {"stream entries added", dumpStream(stream(3)),
         streamWith([](StreamBuild& s) { s.entriesAdded = 9; }), DiffKind::Value,
         "stream entries added 4 vs 9"},
        {"group last delivered", dumpStream(stream(3)),
         streamWith([](StreamBuild& s) { s.groups[0].lastSeq = 1; }), DiffKind::Value,
         "stream group \"g1\" last delivered id 5-0 vs 5-1"},
        {"group entries read", dumpStream(stream(3)),
         streamWith([](StreamBuild& s) { s.groups[0].entriesRead = 2; }), DiffKind::Value,
         "stream group \"g1\" entries read 3 vs 2"},
        {"pending owner", dumpStream(stream(3)), streamWith([](StreamBuild& s) {
             // Entry 1-1 moves from alice to bob while the group's own pending list is untouched.
             // Alice stays with an empty list, so the difference is the owner and not a missing
             // consumer.
             s.groups[0].consumers[0].pending.clear();
             s.groups[0].consumers[1].pending = {{1, 1}, {1, 3}};
         }),
         DiffKind::Value, "stream group \"g1\" pending 1-1 differs"},
        {"delivery count", dumpStream(stream(3)),
         streamWith([](StreamBuild& s) { s.groups[0].pending[1].deliveryCount = 5; }),
         DiffKind::Value, "stream group \"g1\" pending 1-3 differs"},
        {"consumer missing", dumpStream(stream(3)), streamWith([](StreamBuild& s) {
             s.groups[0].consumers.push_back({"carol", 1, 1, {}});
         }),
         DiffKind::Value, "stream group \"g1\" consumer \"carol\" only on target"},
        {"group missing", dumpStream(stream(3)),
         streamWith([](StreamBuild& s) { s.groups.clear(); }), DiffKind::Value,
         "stream group \"g1\" missing on target"},
        {"module bytes", dumpOf(7, Rdb{}.len(uint64_t{1} << 10).len(2).len(7).len(0).b),
         dumpOf(7, Rdb{}.len(uint64_t{1} << 10).len(2).len(8).len(0).b), DiffKind::Value,
         "module value differs"},
        {"unreadable target", stringOf("x"), stringOf("x").substr(0, 5) + "garbage",
         DiffKind::Unreadable, "target value: DUMP payload"},
    };
    for (const auto& c : cases) {
        auto d = compareValues(c.src, c.dst, 1000);
        ASSERT_TRUE(d.has_value()) << c.name;
        EXPECT_EQ(d->kind, c.kind) << c.name;
        // Only the start is compared, because the unreadable case expects no more than the
        // beginning of the decoder's message.
        EXPECT_EQ(d->reason.substr(0, c.reason.size()), c.reason) << c.name;
    }
}

// Presence, then value, then expiry; byte-equal payloads are not decoded at all.
TEST(QuorelValueCompare, KeysByPresenceValueAndExpiry) {
    const std::string v = stringOf("v"), w = stringOf("w");
    // The string claims five bytes but only three follow, so decoding it must fail. The same
    // payload serves twice: equal on both sides it passes, against another value it is unreadable.
    const std::string undecodable = dumpOf(0, Rdb{}.len(5).raw("abc").b);
    struct Case {
        const char* name;
        // Each side is given as presence, payload and remaining time in milliseconds, where -1
        // means no expiry. A key absent on both sides is no difference.
        KeySide src, dst;
        // The limit is inclusive: with 1000, 5000 against 4000 is equal and 5000 against 3999 is
        // not. It does not help when only one side has an expiry.
        int64_t tolerance;
        std::optional<DiffKind> kind;
        std::string reason;
    } cases[] = {
        {"equal", {true, v, -1}, {true, v, -1}, 1000, std::nullopt, ""},
        {"gone from the source", {false, "", -1}, {false, "", -1}, 1000, std::nullopt, ""},
        {"missing", {true, v, -1}, {false, "", -1}, 1000, DiffKind::Missing, "missing on target"},
        {"value before expiry", {true, v, 5000}, {true, w, -1}, 1000, DiffKind::Value, "string"},
        {"ttl removed", {true, v, 5000}, {true, v, -1}, 1000, DiffKind::Expiry, "ttl 5000 vs none"},
        {"ttl added", {true, v, -1}, {true, v, 7}, 1000, DiffKind::Expiry, "ttl none vs 7"},
        {"ttl within tolerance", {true, v, 5000}, {true, v, 4000}, 1000, std::nullopt, ""},
        {"ttl past tolerance",
         {true, v, 5000},
         {true, v, 3999},
         1000,
         DiffKind::Expiry,
         "ttl 5000 vs 3999"},
        {"no tolerance", {true, v, 5000}, {true, v, 4999}, 0, DiffKind::Expiry, "ttl 5000 vs 4999"},
        {"same bytes, never decoded",
         {true, undecodable, -1},
         {true, undecodable, -1},
         1000,
         std::nullopt,
         ""},
        {"unreadable source",
         {true, undecodable, -1},
         {true, v, -1},
         1000,
         DiffKind::Unreadable,
         "source value: "},
    };
    for (const auto& c : cases) {
        auto d = compareKey(c.src, c.dst, c.tolerance);
        ASSERT_EQ(d.has_value(), c.kind.has_value()) << c.name << ": " << (d ? d->reason : "");
        // Both sides agree that there is no difference, so there is no kind or reason to look at,
        // and c.kind must not be dereferenced.
        if (!d) continue;
        EXPECT_EQ(d->kind, *c.kind) << c.name;
        EXPECT_EQ(d->reason.substr(0, c.reason.size()), c.reason) << c.name << ": " << d->reason;
    }
    EXPECT_STREQ(diffKindName(DiffKind::Missing), "missing");
    EXPECT_STREQ(diffKindName(DiffKind::Unreadable), "unreadable");
}
