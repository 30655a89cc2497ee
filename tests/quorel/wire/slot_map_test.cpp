/*
 * Checks how cluster topology and related server text are turned into values. Most SlotMap tests
 * build a CLUSTER SLOTS answer as wire text with range() and slots(), decode it with parsed(), and
 * hand the Reply to SlotMap::parse along with the host that was asked. Lookups by slot, by key and
 * by index are then compared with the ranges. Redirect errors and INFO fields are parsed straight
 * from strings.
 */
#include "wire/slot_map.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "resp.h"

namespace {

// Requiring the whole text to be consumed catches a wrong count or length in a hand-written
// answer, which would otherwise leave bytes over. EXPECT is used because ASSERT cannot return from
// a function that has a result.
Reply parsed(const std::string& wire) {
    Reply r;
    auto used = parseReply(wire, r);
    EXPECT_TRUE(used.ok() && used.value == wire.size()) << used.err.msg;
    return r;
}

// One CLUSTER SLOTS range in wire form: first, last, then node entries [host, port, id].
std::string range(int first, int last, const std::vector<std::pair<std::string, int>>& nodes) {
    std::ostringstream s;
    // The count covers the two slot bounds plus one entry per node, so a range with a master and
    // one replica starts with *4.
    s << "*" << 2 + nodes.size() << "\r\n:" << first << "\r\n:" << last << "\r\n";
    for (const auto& [host, port] : nodes)
        s << "*3\r\n$" << host.size() << "\r\n" << host << "\r\n:" << port << "\r\n$2\r\nid\r\n";
    return s.str();
}

std::string slots(const std::vector<std::string>& ranges) {
    std::string s = "*";
    s += std::to_string(ranges.size());
    s += "\r\n";
    for (const auto& r : ranges) s += r;
    return s;
}

}  // namespace

TEST(QuorelSlotMap, OwnersFromClusterSlots) {
    // Out of slot order, with replicas, a master serving two ranges, and one that does not
    // know its own address (the asked host stands in).
    Reply r = parsed(slots({
        range(10923, 16383, {{"10.0.0.3", 7002}, {"10.0.0.6", 7005}}),
        range(0, 5460, {{"10.0.0.1", 7000}}),
        range(5461, 9000, {{"", 7001}}),
        range(9001, 10922, {{"10.0.0.1", 7000}}),
    }));
    auto m = SlotMap::parse(r, "10.0.0.9");
    ASSERT_TRUE(m.ok()) << m.err.msg;
    EXPECT_EQ(m.value.masters(),
              (std::vector<std::string>{"10.0.0.1:7000", "10.0.0.9:7001", "10.0.0.3:7002"}));
    EXPECT_EQ(*m.value.ownerOf(0), "10.0.0.1:7000");
    EXPECT_EQ(*m.value.ownerOf(5461), "10.0.0.9:7001");
    EXPECT_EQ(*m.value.ownerOf(9001), "10.0.0.1:7000");
    EXPECT_EQ(*m.value.ownerOf(16383), "10.0.0.3:7002");
    EXPECT_EQ(m.value.ownerIndex(12000), 2);
    EXPECT_EQ(*m.value.ownerOfKey("foo"), "10.0.0.3:7002");  // slot 12182
    EXPECT_EQ(m.value.unserved(), 0);
    EXPECT_EQ(m.value.ownerOf(16384), nullptr);

    auto holes = SlotMap::parse(parsed(slots({range(100, 199, {{"h", 1}})})), "");
    ASSERT_TRUE(holes.ok()) << holes.err.msg;
    // Both bounds are inclusive, so 100-199 serves 100 slots and leaves 16284 without an owner.
    EXPECT_EQ(holes.value.unserved(), 16384 - 100);
    EXPECT_EQ(holes.value.ownerOf(99), nullptr);
    EXPECT_EQ(holes.value.ownerIndex(200), -1);
    EXPECT_EQ(*holes.value.ownerOf(150), "h:1");
}

TEST(QuorelSlotMap, MalformedAnswersAreErrors) {
    // Each wire text is well-formed RESP, so parsed() accepts it and the error has to come from
    // SlotMap::parse. In the overlap case slot 10 ends one range and starts the next; the message
    // counts ranges from 0 and so blames range 1.
    struct Case {
        const char* name;
        std::string wire;
        const char* want;
    } cases[] = {
        {"not a list", "+OK\r\n", "no list"},
        {"range not a list", "*1\r\n:5\r\n", "range 0: not [first, last, master, ...]"},
        {"no master", "*1\r\n*2\r\n:0\r\n:5\r\n", "range 0: not [first, last"},
        {"backwards", slots({range(9, 3, {{"h", 1}})}), "slots 9-3 out of range"},
        {"past the last slot", slots({range(0, 16384, {{"h", 1}})}), "out of range"},
        {"overlap", slots({range(0, 10, {{"a", 1}}), range(10, 20, {{"b", 1}})}),
         "range 1: slot 10 served twice"},
        {"bad port", slots({range(0, 1, {{"h", 0}})}), "port 0 invalid"},
        {"unknown endpoint", slots({range(0, 1, {{"?", 7000}})}), "without a known address"},
        {"node not a list", "*1\r\n*3\r\n:0\r\n:1\r\n$1\r\nx\r\n", "node entry is not"},
    };
    for (const auto& c : cases) {
        auto m = SlotMap::parse(parsed(c.wire), "");
        ASSERT_FALSE(m.ok()) << c.name;
        EXPECT_NE(m.err.msg.find(c.want), std::string::npos) << c.name << ": " << m.err.msg;
    }
}

TEST(QuorelSlotMap, Redirects) {
    struct Case {
        std::string text;
        bool is;
        Redirect::Kind kind;
        int slot;
        std::string addr;
    } cases[] = {
        {"MOVED 3999 127.0.0.1:6381", true, Redirect::Kind::Moved, 3999, "127.0.0.1:6381"},
        {"ASK 16383 10.0.0.2:7000", true, Redirect::Kind::Ask, 16383, "10.0.0.2:7000"},
        {"MOVED 12 :7001", true, Redirect::Kind::Moved, 12, "10.9.9.9:7001"},
        {"MOVED 12 ::1:7001", true, Redirect::Kind::Moved, 12, "::1:7001"},
        {"MOVED 16384 h:1", false, {}, 0, ""},
        {"MOVED 12", false, {}, 0, ""},
        {"MOVED x h:1", false, {}, 0, ""},
        {"ASK 1 h:port", false, {}, 0, ""},
        {"ERR unknown command 'DUMP'", false, {}, 0, ""},
        {"TRYAGAIN Multiple keys request during rehashing of slot", false, {}, 0, ""},
    };
    for (const auto& c : cases) {
        auto parsed = parseRedirect(c.text, "10.9.9.9");
        ASSERT_EQ(parsed.ok(), c.is) << c.text;
        // Rejected texts have no redirect to compare; their remaining columns are only fillers.
        if (!c.is) continue;
        const Redirect& r = parsed.value;
        EXPECT_EQ(r.kind, c.kind) << c.text;
        EXPECT_EQ(r.slot, c.slot) << c.text;
        EXPECT_EQ(r.addr, c.addr) << c.text;
    }
}

// A field name must match in full: "cluster" finds nothing although two lines begin with it. A
// missing field yields an empty string, and a value runs to the line end, so db0 keeps its "keys="
// part.
TEST(QuorelSlotMap, InfoFields) {
    const std::string info =
        "# Cluster\r\ncluster_enabled:1\r\ncluster_enabled_x:0\r\n# Keyspace\r\ndb0:keys=3\r\n";
    EXPECT_EQ(infoField(info, "cluster_enabled"), "1");
    EXPECT_EQ(infoField(info, "db0"), "keys=3");
    EXPECT_EQ(infoField(info, "db1"), "");
    EXPECT_EQ(infoField(info, "cluster"), "");
}
