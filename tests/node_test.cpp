/*
 * Checks the way from a cluster's node table to the list of shards. NewNodeByLine parses one line,
 * BuildNodeTreeByLines puts masters under a root and slaves under their masters, and from that
 * tree CheckSlotRange tests slot coverage while ListAddrByOption picks the nodes to read from. Bad
 * lines and bad slot numbers are logged and skipped, not treated as fatal, so many tests compare
 * the log text exactly as well as the result.
 */
#include "node.h"

#include "support/proc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// Runs f with standard error captured; gives back what was logged, time stamps removed.
template <class F>
std::string logged(F f) {
    // gtest allows one stderr capture at a time, so f must not start another. A result that the
    // test needs leaves f through a variable captured by reference.
    testing::internal::CaptureStderr();
    f();
    return stripStamps(testing::internal::GetCapturedStderr());
}

// Builds the message for one rejected number, which quotes the text twice. For [93 it reads: can't
// transform string([93) to int, err: parsing "[93": invalid syntax, followed by a space and a line
// feed.
std::string badInt(const std::string& text, const std::string& why) {
    return "can't transform string(" + text + ") to int, err: parsing \"" + text + "\": " + why +
           " \n";
}

std::vector<std::string> ids(const std::vector<std::shared_ptr<Node>>& nodes) {
    std::vector<std::string> out;
    for (const auto& n : nodes) out.push_back(n->Id);
    return out;
}

// A healthy table: masters B, A, C in that order, A's slave listed before A, B with two slaves,
// an orphan slave, CRLF line ends and a final line feed.
const char* kTable =
    "a1 10.0.0.11:7011@17011 slave aaa 0 1 2 connected\r\n"
    "bbb 10.0.0.2:7002@17002,host-b.example master - 0 1 1 connected 0-5460\r\n"
    "aaa 10.0.0.1:7001@17001 myself,master - 0 0 2 connected 5461-10922 [93->-ccc]\r\n"
    "b1 10.0.0.12:7012@17012 slave bbb 0 1 1 connected 999\r\n"
    "zz 10.0.0.99:7099@17099 slave nosuchmaster 0 1 1 connected\r\n"
    "ccc :7003@17003 master - 0 1 3 connected 10923-16383\r\n"
    "b2 10.0.0.22:7022@17022 slave bbb 0 1 1 connected\r\n"
    "c1 10.0.0.13:7013 slave ccc 0 1 3 connected\r\n";

}  // namespace

TEST(NodeLine, FieldsAndAddress) {
    struct Case {
        const char* name;
        std::string line;
        std::string addr;
        std::string slotRange;
    };
    const std::vector<Case> cases = {
        {"bus port cut", "id 10.0.0.1:7000@17000 master - 0 0 1 connected 0-5460", "10.0.0.1:7000",
         "0-5460"},
        {"hostname after bus port",
         "id 10.0.0.1:7000@17000,redis-0.example master - 0 0 1 connected 1", "10.0.0.1:7000", "1"},
        {"no bus port", "id 10.0.0.1:7000 master - 0 0 1 connected 0-5460 10000", "10.0.0.1:7000",
         "0-5460,10000"},
        {"empty host", "id :7000@17000 master - 0 0 1 connected", "127.0.0.1:7000", ""},
        {"only bus port", "id @17000 master - 0 0 1 connected", "", ""},
        {"CRLF", "id 10.0.0.1:7000@17000 master - 0 0 1 connected 0-5460\r", "10.0.0.1:7000",
         "0-5460"},
        {"bracket entries kept",
         "id h:1 myself,master - 0 0 1 connected 0-92 [93->-xyz] [94-<-uvw]", "h:1",
         "0-92,[93->-xyz],[94-<-uvw]"},
        {"tabs and edge blanks", "\t id\th:1  master\v-\f0 0 1 connected  7 \t", "h:1", "7"},
        // No-break space, ideographic space and line separator between fields.
        {"unicode white space",
         "id\xC2\xA0h:1\xE3\x80\x80master - 0 0 1\xE2\x80\xA8"
         "connected 5",
         "h:1", "5"},
        {"non-space unicode kept", "id\xC3\xA9 h:1 master - 0 0 1 connected", "h:1", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto n = NewNodeByLine(c.line);
        ASSERT_TRUE(n);
        EXPECT_EQ(n->Addr, c.addr);
        EXPECT_EQ(n->SlotRange, c.slotRange);
        EXPECT_TRUE(n->Children.empty());
    }
}

TEST(NodeLine, EveryFieldInPlace) {
    // Neighbouring fields hold different values, 1526 and 1527 for example, so two fields stored
    // in each other's place would show.
    auto n = NewNodeByLine("07c3 10.0.0.1:7000@17000 myself,master - 1526 1527 3 connected 0-1 9");
    ASSERT_TRUE(n);
    EXPECT_EQ(n->Id, "07c3");
    EXPECT_EQ(n->Flags, "myself,master");
    EXPECT_EQ(n->MasterId, "-");
    EXPECT_EQ(n->PingSent, "1526");
    EXPECT_EQ(n->PongRecv, "1527");
    EXPECT_EQ(n->ConfigEpoch, "3");
    EXPECT_EQ(n->State, "connected");
    EXPECT_EQ(n->SlotRange, "0-1,9");
}

TEST(NodeLine, TooFewFields) {
    // Eight fields are the minimum and fewer give a null pointer. The last two entries have seven;
    // in the final one the carriage return and line feed count as white space between f and g.
    for (const char* line :
         {"", "   ", "\r", "\xC2\xA0\xE3\x80\x80", "a b c d e f g", "a b c d e f\r\ng"}) {
        SCOPED_TRACE(line);
        EXPECT_EQ(NewNodeByLine(line), nullptr);
    }
}

TEST(NodeSlots, Expansion) {
    struct Case {
        std::string slotRange;
        std::vector<int64_t> slots;
        std::string log;
    };
    // Entries are split at commas and then at dashes, and only the first two pieces count, so
    // 1-3-9 means 1 to 3. A minus sign is therefore read as a dash: -2 has an empty first piece
    // and is logged as such. A bad entry is dropped and the rest still count. Order and duplicates
    // are kept, and a reversed range gives nothing. The range ending at INT64_MAX needs a loop
    // that does not step past its upper bound.
    const std::vector<Case> cases = {
        {"0-3,10", {0, 1, 2, 3, 10}, ""},
        {"7,7,2-2", {7, 7, 2}, ""},
        {"+5,-2,+1-+2", {5, 1, 2}, badInt("", "invalid syntax")},
        {"5-3", {}, ""},
        {"1-3-9", {1, 2, 3}, ""},
        {"9223372036854775806-9223372036854775807", {INT64_MAX - 1, INT64_MAX}, ""},
        {"", {}, badInt("", "invalid syntax")},
        {"[93->-abc],4", {4}, badInt("[93", "invalid syntax")},
        {"[94-<-abc]", {}, badInt("[94", "invalid syntax")},
        {"-5--1", {}, badInt("", "invalid syntax")},
        {"3-x,1", {1}, badInt("x", "invalid syntax")},
        {"x-y", {}, badInt("x", "invalid syntax")},
        {"2-", {}, badInt("", "invalid syntax")},
        {"1,,2", {1, 2}, badInt("", "invalid syntax")},
        {" 1", {}, badInt(" 1", "invalid syntax")},
        {"99999999999999999999", {}, badInt("99999999999999999999", "value out of range")},
        {"0-9223372036854775808", {}, badInt("9223372036854775808", "value out of range")},
        {"-9223372036854775808", {}, badInt("", "invalid syntax")},
        {"100%d,%s", {}, badInt("100%d", "invalid syntax") + badInt("%s", "invalid syntax")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.slotRange);
        Node n;
        n.SlotRange = c.slotRange;
        std::vector<int64_t> got;
        EXPECT_EQ(logged([&] { got = n.getSlotRangeArr(); }), c.log);
        EXPECT_EQ(got, c.slots);
    }
}

TEST(NodeSlots, WholeRangeInOrder) {
    Node n;
    n.SlotRange = "0-5460,10000";
    std::vector<int64_t> got = n.getSlotRangeArr();
    // 0 to 5460 is 5461 slots, and 10000 makes 5462.
    ASSERT_EQ(got.size(), 5462u);
    // ASSERT stops at the first wrong slot instead of reporting thousands of them.
    for (int64_t i = 0; i <= 5460; ++i) ASSERT_EQ(got[static_cast<size_t>(i)], i);
    EXPECT_EQ(got.back(), 10000);
}

TEST(NodeTree, MastersAndSlavesInLineOrder) {
    std::shared_ptr<RootNode> root;
    // The empty log also shows that the orphan zz, whose master is not in the table, is left out
    // without a message.
    EXPECT_EQ(logged([&] { root = BuildNodeTreeByLines(kTable); }), "");
    ASSERT_TRUE(root);
    // Masters keep the order of their lines and are not sorted by address. a1 stands before its
    // master in the table, so slaves can be attached only once all masters are known.
    EXPECT_EQ(ids(root->Children), (std::vector<std::string>{"bbb", "aaa", "ccc"}));

    const auto& b = *root->Children[0];
    const auto& a = *root->Children[1];
    const auto& c = *root->Children[2];
    EXPECT_EQ(ids(b.Children), (std::vector<std::string>{"b1", "b2"}));
    EXPECT_EQ(ids(a.Children), (std::vector<std::string>{"a1"}));
    EXPECT_EQ(ids(c.Children), (std::vector<std::string>{"c1"}));

    EXPECT_EQ(b.Addr, "10.0.0.2:7002");
    EXPECT_EQ(c.Addr, "127.0.0.1:7003");
    EXPECT_EQ(c.Children[0]->Addr, "10.0.0.13:7013");
    EXPECT_EQ(a.SlotRange, "5461-10922,[93->-ccc]");
    // Slaves carry their master's slots, whatever their own line said.
    for (const auto& m : root->Children) {
        for (const auto& s : m->Children) {
            EXPECT_EQ(s->SlotRange, m->SlotRange) << s->Id;
            EXPECT_EQ(s->MasterId, m->Id);
        }
    }
}

TEST(NodeTree, MasterIsDecidedByMasterIdOnly) {
    // A master is a node whose master id is a lone dash; the flags play no part. So m1 counts as a
    // master although flagged slave, and s1 as a slave although flagged master. s2 names M1, which
    // matches no Id, and is dropped.
    auto root = BuildNodeTreeByLines(
        "m1 h:1 slave,fail - 0 0 1 connected 0-16383\n"
        "m2 :0 handshake,noaddr - 0 0 0 disconnected\n"
        "s1 h:2 master m1 0 0 1 connected\n"
        "s2 h:3 slave M1 0 0 1 connected\n"
        "s3 h:4 slave m1  0 0 1 connected\n"
        "m1 h:5 master - 0 0 1 connected 1\n"
        "s4 h:6 slave m1 0 0 1 connected\n");
    ASSERT_EQ(ids(root->Children), (std::vector<std::string>{"m1", "m2", "m1"}));
    // Ids compare case-sensitively, and a duplicate Id leaves its later master without slaves.
    EXPECT_EQ(ids(root->Children[0]->Children), (std::vector<std::string>{"s1", "s3", "s4"}));
    EXPECT_TRUE(root->Children[2]->Children.empty());
    EXPECT_EQ(root->Children[1]->Addr, "127.0.0.1:0");
}

TEST(NodeTree, InvalidAndEmptyLines) {
    std::shared_ptr<RootNode> root;
    // The table is split at line feeds. A line of no characters is passed over silently, but one
    // holding only blanks or a carriage return is logged as invalid. The %s has to appear as
    // written, so the line must not be used as a format string.
    std::string log = logged([&] {
        root = BuildNodeTreeByLines(
            "\n"
            "   \n"
            "m1 h:1 master - 0 0 1 connected 0-16383\n"
            "short line 100%s\n"
            "\r\n"
            "\n\n");
    });
    EXPECT_EQ(log,
              "skip invalid line :    \n"
              "skip invalid line : short line 100%s\n"
              "skip invalid line : \r\n");
    EXPECT_EQ(ids(root->Children), (std::vector<std::string>{"m1"}));
}

TEST(NodeTree, BinaryLinesLoggedWhole) {
    // The length is given because building the string from the bare literal would stop at the NUL.
    // The eight bytes include the final line feed, and the seven before it must all reach the log.
    const std::string table("x\0y 1 2\n", 8);
    EXPECT_EQ(logged([&] { (void)BuildNodeTreeByLines(table); }),
              "skip invalid line : " + std::string("x\0y 1 2", 7) + "\n");
}

TEST(NodeCheck, Coverage) {
    struct Case {
        const char* name;
        std::string table;
        bool ok;
        std::string log;
    };
    // Together the three ranges cover slots 0 to 16383 without a gap. The masters are listed out
    // of slot order, which must not matter.
    const std::string full =
        "b h:2 master - 0 0 1 connected 5461-10922\n"
        "a h:1 master - 0 0 1 connected 0-5460\n"
        "c h:3 master - 0 0 1 connected 10923-16383\n";
    // Only masters under the root count, and the lowest uncovered slot alone is reported. In the
    // migrating case the slave carries a copy of its master's slot text, yet [93 is logged once,
    // so slaves are not expanded. A master without slots logs an error but does not fail the
    // check. Numbers above 16383 are ignored, and the ranges that run up to INT64_MAX need the
    // check to limit them, since walking through every number would not finish.
    const std::vector<Case> cases = {
        {"B, A, C", full, true, ""},
        {"empty table", "", false,
         "0 is not covered at this cluster , please check cluster status\n"},
        {"missing 16383",
         "a h:1 master - 0 0 1 connected 0-16382\n"
         "s h:2 slave a 0 0 1 connected 16383\n",
         false, "16383 is not covered at this cluster , please check cluster status\n"},
        {"lowest gap only", "a h:1 master - 0 0 1 connected 0-99 101-199 201-16383\n", false,
         "100 is not covered at this cluster , please check cluster status\n"},
        {"orphan slave does not serve",
         "a h:1 master - 0 0 1 connected 0-10922\n"
         "s h:2 slave gone 0 0 1 connected 10923-16383\n",
         false, "10923 is not covered at this cluster , please check cluster status\n"},
        {"migrating and 8-field master, in master order",
         "a h:1 myself,master - 0 0 1 connected 0-16383 [93->-b]\n"
         "b h:2 master - 0 0 1 connected\n"
         "s h:3 slave a 0 0 1 connected\n",
         true, badInt("[93", "invalid syntax") + badInt("", "invalid syntax")},
        {"overlaps, reversed and outside numbers",
         "a h:1 master - 0 0 1 connected 0-10000 +16384 16383-0\n"
         "b h:2 master - 0 0 1 connected 5000-16383\n",
         true, ""},
        {"absurd bounds", "a h:1 master - 0 0 1 connected 0-9223372036854775807\n", true, ""},
        {"absurd out of range",
         "a h:1 master - 0 0 1 connected 16384-9223372036854775807 +99999999999\n", false,
         "0 is not covered at this cluster , please check cluster status\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto root = BuildNodeTreeByLines(c.table);
        bool ok = false;
        EXPECT_EQ(logged([&] { ok = root->CheckSlotRange(); }), c.log);
        EXPECT_EQ(ok, c.ok);
    }
}

TEST(NodeList, MasterAndSlaveRoles) {
    auto root = BuildNodeTreeByLines(kTable);
    ShardList masters = root->ListAddrByOption("master").value;
    ASSERT_EQ(masters.size(), 3u);
    ShardList slaves = root->ListAddrByOption("slave").value;
    ASSERT_EQ(slaves.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        // The very records of the tree, not copies.
        EXPECT_EQ(masters[i], root->Children[i]);
        EXPECT_EQ(slaves[i], root->Children[i]->Children.front());
    }
    // The slaves follow the order of their masters, not of their own lines: a1 is the first line
    // of the table but comes second here. Each master gives its first slave, so b2 is not chosen.
    EXPECT_EQ(ids(slaves), (std::vector<std::string>{"b1", "a1", "c1"}));
    EXPECT_EQ(ids(root->listMasterAddr()), (std::vector<std::string>{"bbb", "aaa", "ccc"}));
}

TEST(NodeList, EmptyTreeGivesEmptyLists) {
    // Empty text still gives a root, just one without masters. Asking for slaves is then no error,
    // because a shortage is found per master and there is none to check.
    auto root = BuildNodeTreeByLines("");
    EXPECT_TRUE(root->ListAddrByOption("master").value.empty());
    auto slaves = root->ListAddrByOption("slave");
    EXPECT_TRUE(slaves.ok());
    EXPECT_TRUE(slaves.value.empty());
}

TEST(NodeList, UnknownRoles) {
    auto root = BuildNodeTreeByLines(kTable);
    // The role must match exactly: a capital letter, a trailing space or an empty string is
    // refused with an error and an empty list.
    for (const char* role : {"Master", "", "slave ", "replica"}) {
        SCOPED_TRACE(role);
        auto r = root->ListAddrByOption(role);
        EXPECT_EQ(r.err.msg, "unmatched sync role");
        EXPECT_TRUE(r.value.empty());
    }
}

TEST(NodeList, MasterWithoutSlave) {
    // The first slaveless master in master order is named; a later one is never reached.
    auto root = BuildNodeTreeByLines(
        "a h:1 master - 0 0 1 connected 0-8000\n"
        "x%sy h:2 master - 0 0 1 connected 8001-16383\n"
        "z h:3 master - 0 0 1 connected\n"
        "s h:4 slave a 0 0 1 connected\n");
    // The first master has a slave, yet the list comes back empty: one shortage voids the whole
    // result instead of returning part of it. The %s in the Id must reach the message unchanged.
    auto r = root->ListAddrByOption("slave");
    EXPECT_EQ(r.err.msg, "there is not enough slave node of x%sy. you need 1, but found 0.");
    EXPECT_TRUE(r.value.empty());
    // The shortage concerns the slave role only; the same tree still lists all three masters.
    EXPECT_EQ(root->ListAddrByOption("master").value.size(), 3u);
}
