/*
 * Checks the decoding of stream values at two levels: whole values go through decodeDumpPayload
 * into a DecodedValue whose text is compared, and single nodes go straight to decodeStreamNode.
 * Good input comes either as hex, which pins the byte layout independently of the builders, or
 * from sampleStream, whose counters agree with its entries. The corrupt values mostly start from
 * that sample and break one rule, so its consistency is what makes each expected message the first
 * one met.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "snapshot/dump_payload.h"
#include "snapshot/stream_value.h"
#include "support/alloc_watch.h"
#include "support/decoded_value.h"
#include "support/rdb_builder.h"

namespace {

struct Decoded {
    DecodedValue v;
    std::string err;
};

// Wraps the value in a format 12 payload and returns content and message together; an empty err
// means success, and after a failure v may hold a partial result.
Decoded decode(uint8_t type, const std::string& value) {
    Decoded d;
    d.err = decodeDumpPayload(dumpOf(type, value, 12), d.v).msg;
    return d;
}

// Node key 1700000000000-0 and the listpack of a node with a deleted entry and changing fields.
const std::string kNodeKey = hex("00 00 01 8B CF E5 68 00 00 00 00 00 00 00 00 00");
// The header gives 78 bytes and 25 items. The master entry follows: 2 live, 1 deleted, fields
// "name" and "age", then 0. Each record is flags, two id deltas from the node key, data and its
// own item count. Flag 2 reuses the master fields and flag 3 also marks the entry deleted, so
// "bob" is skipped; their count is 3 + 2 values = 5. The last record has flags 0 and names its
// field itself: 3 + 1 + 2 = 6 items, with id 1700000000005-0.
const std::string kNodeListpack =
    hex("4E 00 00 00 19 00"
        "02 01 01 01 02 01 84 6E 61 6D 65 05 83 61 67 65 04 00 01"
        "02 01 00 01 00 01 83 61 6E 6E 04 1E 01 05 01"
        "03 01 00 01 01 01 83 62 6F 62 04 19 01 05 01"
        "00 01 05 01 00 01 01 01 84 63 69 74 79 05 84 72 6F 6D 65 05 06 01 FF");

// The numbers depend on one another: six entries were added and 1-2 is deleted, so length is 5,
// entriesAdded is 6 and the largest deleted id is 1-2. The last id 6-0 may lie beyond the last
// entry, 5-1. The consumers' lists split the group's pending list between them, 1-1 for alice and
// 1-3 for bob. Change these together, or the good cases stop decoding.
StreamBuild sampleStream(int version) {
    StreamBuild s;
    s.version = version;
    s.node({{1, 1, {{"f", "v"}}},
            {1, 2, {{"f", "w"}}, true},
            {1, 3, {{"g", "x"}, {"h", "1"}}},
            {2, 0, {{"f", "100000"}}}});
    s.node({{5, 0, {{"a", ""}}}, {5, 1, {{"a", "b"}}}});
    s.length = 5;
    s.lastMs = 6;
    s.firstMs = s.firstSeq = 1;
    s.maxDelMs = 1;
    s.maxDelSeq = 2;
    s.entriesAdded = 6;
    s.groups = {{"g1",
                 5,
                 0,
                 3,
                 {{1, 1, 100, 2}, {1, 3, 200, 1}},
                 {{"alice", 300, 250, {{1, 1}}}, {"bob", 400, -1, {{1, 3}}}}},
                {"g2", 0, 0, -1, {}, {}}};
    return s;
}

}  // namespace

TEST(QuorelStreamValue, WorkedExamples) {
    // Both halves of an id are deltas from the node key, here 1000-5, and may be negative: 1001-0
    // is stored as +1 and -5, the latter as the 13-bit listpack integer DF FB. After the node, 43
    // E9 is the 14-bit length form of 1001.
    std::string negativeDelta =
        hex("01 10 00 00 00 00 00 00 03 E8 00 00 00 00 00 00 00 05"
            "29 29 00 00 00 0F 00 02 01 00 01 01 01 81 66 02 00 01 02 01 00 01 00 01 81 76 02 04 01"
            "02 01 01 01 DF FB 02 81 77 02 04 01 FF"
            "02 43 E9 00 43 E8 05 00 00 02 00");
    Decoded a = decode(21, negativeDelta);
    EXPECT_EQ(a.err, "");
    EXPECT_EQ(a.v.text(),
              "stream len=2 last=1001-0 first=1000-5 maxdel=0-0 added=2 1000-5{\"f\"=\"v\",} "
              "1001-0{\"f\"=\"w\",}");
    EXPECT_EQ(a.v.meta.version, 3);

    // The last byte is left off so that the same prefix can serve for both 1700000000000 and
    // 1700000000005.
    std::string id = "00 00 01 8B CF E5 68 ";  // 1700000000000 without its last byte
    std::string when = "E3 94 04 7D A2 01 00 00 ";
    // Ids come in two forms. The stream's and the group's own ids are pairs of length-encoded
    // numbers, hence the 81 before each time, while pending ids are 16 raw big-endian bytes. Times
    // are 8 bytes, little-endian. A value of -1 is written as all ones, for bob's active time as
    // well as for the entries-read count. A consumer's list holds bare ids; delivery time and
    // count stand in the group's list.
    std::string withGroup =
        Rdb{}.len(1).str(kNodeKey).str(kNodeListpack).b +
        hex("02 81 " + id + "05 00 81 " + id + "00 00 81 " + id + "00 01 03 01 02 67 31 81 " + id +
            "00 00 81 FF FF FF FF FF FF FF FF 01 " + id + "00 00 00 00 00 00 00 00 00 " + when +
            "01 02 05 61 6C 69 63 65 " + when + when + "01 " + id + "00 00 00 00 00 00 00 00 00 " +
            "03 62 6F 62 " + when + "FF FF FF FF FF FF FF FF 00");
    Decoded b = decode(21, withGroup);
    EXPECT_EQ(b.err, "");
    EXPECT_EQ(b.v.text(),
              "stream len=2 last=1700000000005-0 first=1700000000000-0 maxdel=1700000000000-1 "
              "added=3 1700000000000-0{\"name\"=\"ann\",\"age\"=\"30\",} "
              "1700000000005-0{\"city\"=\"rome\",} group \"g1\" last=1700000000000-0 read=-1 "
              "pel[1700000000000-0@1797393781987*1,] consumer \"alice\" seen=1797393781987 "
              "active=1797393781987 [1700000000000-0,] consumer \"bob\" seen=1797393781987 "
              "active=-1 []");
}

TEST(QuorelStreamValue, EveryFormWithGroups) {
    std::string entries =
        "1-1{\"f\"=\"v\",} 1-3{\"g\"=\"x\",\"h\"=\"1\",} 2-0{\"f\"=\"100000\",} 5-0{\"a\"=\"\",} "
        "5-1{\"a\"=\"b\",}";
    std::string pel = " pel[1-1@100*2,1-3@200*1,]";
    // Fields that a version lacks must show their defaults. Version 1 has no first id, largest
    // deleted id, added count or entries-read count, giving 0-0, 0-0, 0 and -1; active times
    // appear with version 3, so alice's 250 reads as -1 before it.
    struct Case {
        int version;
        std::string want;
    } cases[] = {
        {1, "stream len=5 last=6-0 first=0-0 maxdel=0-0 added=0 " + entries +
                " group \"g1\" last=5-0 read=-1" + pel +
                " consumer \"alice\" seen=300 active=-1 [1-1,] consumer \"bob\" seen=400 "
                "active=-1 [1-3,] group \"g2\" last=0-0 read=-1 pel[]"},
        {2, "stream len=5 last=6-0 first=1-1 maxdel=1-2 added=6 " + entries +
                " group \"g1\" last=5-0 read=3" + pel +
                " consumer \"alice\" seen=300 active=-1 [1-1,] consumer \"bob\" seen=400 "
                "active=-1 [1-3,] group \"g2\" last=0-0 read=-1 pel[]"},
        {3, "stream len=5 last=6-0 first=1-1 maxdel=1-2 added=6 " + entries +
                " group \"g1\" last=5-0 read=3" + pel +
                " consumer \"alice\" seen=300 active=250 [1-1,] consumer \"bob\" seen=400 "
                "active=-1 [1-3,] group \"g2\" last=0-0 read=-1 pel[]"},
    };
    for (const auto& c : cases) {
        StreamBuild s = sampleStream(c.version);
        Decoded d = decode(s.type(), s.value());
        EXPECT_EQ(d.err, "") << c.version;
        EXPECT_EQ(d.v.text(), c.want) << c.version;
        EXPECT_EQ(d.v.meta.version, c.version);
        // Tries every third prefix length, leaving out the whole value. The payload is built anew
        // around the cut value, so the failure has to come from the value's decoding.
        for (size_t n = 0; n + 1 < s.value().size(); n += 3)
            EXPECT_NE(decode(s.type(), s.value().substr(0, n)).err, "") << "cut at " << n;
    }
    StreamBuild empty;  // all entries deleted or trimmed, groups kept
    empty.lastMs = 9;
    empty.groups = {{"g", 9, 0, 0, {}, {{"c", 1, 2, {}}}}};
    Decoded d = decode(empty.type(), empty.value());
    EXPECT_EQ(d.err, "");
    EXPECT_EQ(d.v.text(),
              "stream len=0 last=9-0 first=0-0 maxdel=0-0 added=0 group \"g\" last=9-0 read=0 "
              "pel[] consumer \"c\" seen=1 active=2 []");
}

TEST(QuorelStreamValue, CorruptNodesFail) {
    // Builds a node listpack from numbers, taking the next string wherever INT64_MIN stands. For
    // example {1, 0, 1, S, 0, 2, 0, 0, S, 4} with "f" and "v" is one live entry, none deleted, one
    // master field, the closing 0, then flags 2, deltas 0 and 0, the value and its item count 4.
    auto node = [](std::initializer_list<int64_t> nums,
                   std::initializer_list<const char*> strs = {}) {
        Listpack lp;
        auto s = strs.begin();
        for (int64_t n : nums) {
            if (n == INT64_MIN && s != strs.end())
                lp.str(*s++);
            else
                lp.num(n);
        }
        return lp.build();
    };
    const int64_t S = INT64_MIN;  // stands for the next string
    // Several cases differ from that valid node in one item. In "live count" the flags become 3,
    // so the entry is deleted while the header still counts it as live. The last two claim 2^62
    // entries and 2^40 fields, which must run out of items rather than reserve room.
    struct Case {
        const char* name;
        std::string key, listpack;
        const char* want;
    } cases[] = {
        {"short key", kNodeKey.substr(1), kNodeListpack, "stream node key of 15 bytes"},
        {"empty listpack", kNodeKey, Listpack{}.build(), "ends before its entry count"},
        {"master end", kNodeKey, node({1, 0, 1, S, 1, 2, 0, 0, S, 4}, {"f", "v"}),
         "does not end with 0"},
        {"item count", kNodeKey, node({1, 0, 1, S, 0, 2, 0, 0, S, 5}, {"f", "v"}),
         "entry item count 5"},
        {"live count", kNodeKey, node({1, 0, 1, S, 0, 3, 0, 0, S, 4}, {"f", "v"}),
         "counts do not match"},
        {"records missing", kNodeKey, node({2, 0, 1, S, 0, 2, 0, 0, S, 4}, {"f", "v"}),
         "ends before its entry flags"},
        {"records left over", kNodeKey,
         node({1, 0, 1, S, 0, 2, 0, 0, S, 4, 2, 0, 1, S, 4}, {"f", "v", "w"}),
         "items after its last entry"},
        {"flags not a number", kNodeKey, node({1, 0, 1, S, 0, S, 0, 0, S, 4}, {"f", "x", "v"}),
         "entry flags not a number"},
        {"negative count", kNodeKey, node({-1, 0, 0, 0}), "entry count is negative"},
        {"count far beyond the items", kNodeKey, node({int64_t{1} << 62, 0, 0, 0}),
         "ends before its entry flags"},
        {"fields far beyond the items", kNodeKey,
         node({1, 0, 0, 0, 0, 0, 0, int64_t{1} << 40, S}, {"f"}), "ends before its entry fields"},
    };
    for (const auto& c : cases) {
        AllocWatch watch;
        uint64_t live;
        // The callback accepts whatever it is given, so an error can only come from the node
        // itself.
        Error e = decodeStreamNode(
            c.key, c.listpack, [](StreamId, auto) { return Error{}; }, live);
        EXPECT_NE(e.msg.find(c.want), std::string::npos) << c.name << ": " << e.msg;
        EXPECT_LT(watch.largestBytes(), 4096u) << c.name;
    }
}

TEST(QuorelStreamValue, CorruptValuesFail) {
    auto with = [](auto change) {
        StreamBuild s = sampleStream(3);
        change(s);
        return s;
    };
    StreamBuild swapped = with([](StreamBuild& s) { std::swap(s.nodes[0], s.nodes[1]); });
    StreamBuild sameKey = with([](StreamBuild& s) { s.nodes[1].first = s.nodes[0].first; });
    // The node's key passes the key check, but its first entry, 1-3, lies behind 2-0, the last
    // entry of the node before. Entry order therefore has to be followed across nodes as well as
    // within one.
    StreamBuild entryOrder = with([](StreamBuild& s) {
        s.nodes[1] = {
            Rdb{}.id(5, 0).b,
            streamNodeListpack(5, 0, {"a"}, {{1, 3, {{"a", "x"}}}, {5, 1, {{"a", "y"}}}})};
    });
    StreamBuild length = with([](StreamBuild& s) { s.length = 4; });
    // -1 is a valid counter, so -2 is the first value below the range.
    StreamBuild read = with([](StreamBuild& s) { s.groups[0].entriesRead = -2; });
    StreamBuild pel =
        with([](StreamBuild& s) { std::swap(s.groups[0].pending[0], s.groups[0].pending[1]); });
    StreamBuild owned = with([](StreamBuild& s) {
        s.groups[0].consumers[0].pending = {{1, 3}, {1, 1}};
    });
    StreamBuild emptyNode = with([](StreamBuild& s) { s.nodes[1].second.clear(); });
    StreamBuild shortKey = with([](StreamBuild& s) { s.nodes[1].first.pop_back(); });
    // A count that nothing follows. To reach the pending count, the last case first writes nine
    // zeros for nodes, length, the three ids and the added count, then one group with its name,
    // last id and entries read.
    const uint64_t huge = uint64_t{1} << 60;
    struct Case {
        const char* name;
        std::string value;
        const char* want;
    } cases[] = {
        {"node keys out of order", swapped.value(), "stream node keys out of order"},
        {"node key repeated", sameKey.value(), "stream node keys out of order"},
        {"entries out of order", entryOrder.value(), "stream entry 1-3 out of order"},
        {"length", length.value(), "stream of length 4 holds 5 entries"},
        {"entries read", read.value(), "entries-read counter out of range"},
        {"group pending order", pel.value(), "pending entries out of order"},
        {"consumer pending order", owned.value(), "consumer pending entries out of order"},
        {"empty node", emptyNode.value(), "empty stream node"},
        {"node key size", shortKey.value(), "stream node key of 15 bytes"},
        {"node count", Rdb{}.len(huge).b, "unexpected end of input"},
        {"pending count",
         Rdb{}
             .len(0)
             .len(0)
             .len(0)
             .len(0)
             .len(0)
             .len(0)
             .len(0)
             .len(0)
             .len(0)
             .len(1)
             .str("g")
             .len(0)
             .len(0)
             .len(0)
             .len(huge)
             .b,
         "unexpected end of input"},
    };
    for (const auto& c : cases) {
        // The watch also covers the building of the payload inside decode, so the limit must leave
        // room for that.
        AllocWatch watch;
        Decoded d = decode(21, c.value);
        EXPECT_NE(d.err.find(c.want), std::string::npos) << c.name << ": " << d.err;
        EXPECT_LT(watch.largestBytes(), 1u << 16) << c.name;
    }
}
