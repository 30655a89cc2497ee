#include "filter.h"

#include <gtest/gtest.h>

#include "commands.h"

TEST(QuorelFilterSlots, CrcAndHashTags) {
    EXPECT_EQ(crc16Xmodem("123456789"), 0x31C3);
    struct Case {
        std::string key;
        int slot;
    } cases[] = {
        {"123456789", 12739},
        {"foo", 12182},
        {"hello", 866},
        {"{foo}bar", 12182},
        {"{foo}", 12182},
        {"x{foo}y{bar}", 12182},
        {"foo{}{bar}", keyHashSlot("foo{}{bar}")},
        {"{", keyHashSlot("{")},
        {"", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(keyHashSlot(c.key), c.slot) << c.key;
    // Empty or unclosed tags hash the whole key.
    EXPECT_NE(keyHashSlot("foo{}{bar}"), keyHashSlot("bar"));
    EXPECT_EQ(keyHashSlot("foo{{bar}}zap"), keyHashSlot("{bar"));
    EXPECT_EQ(keyHashSlot("foo{bar"), crc16Xmodem("foo{bar") & 0x3FFF);
}

TEST(QuorelFilterKeys, PrefixesSlotsAndDatabases) {
    SyncOptions o;
    o.filterkey = {"user:", "{order}"};
    o.filterslots = {static_cast<uint16_t>(keyHashSlot("user:1")),
                     static_cast<uint16_t>(keyHashSlot("{order}x")), 20000};
    o.filterdb = 2;
    o.targetdb = 5;
    KeyFilter f(o);
    EXPECT_TRUE(f.filtersKeys());
    EXPECT_TRUE(f.keyPasses("user:1"));
    EXPECT_FALSE(f.keyPasses("user:2"));  // right prefix, other slot
    EXPECT_TRUE(f.keyPasses("{order}77"));
    EXPECT_FALSE(f.keyPasses("session:1"));
    EXPECT_TRUE(f.dbPasses(2));
    EXPECT_FALSE(f.dbPasses(0));
    EXPECT_EQ(f.targetDb(2), 5);

    KeyFilter all{SyncOptions{}};
    EXPECT_FALSE(all.filtersKeys());
    EXPECT_TRUE(all.keyPasses(std::string("\0\xff", 2)));
    EXPECT_TRUE(all.dbPasses(15));
    EXPECT_EQ(all.targetDb(7), 7);
}

TEST(QuorelFilterCommands, Classify) {
    using V = std::vector<std::string>;
    EXPECT_EQ(classifyCommand(V{"SELECT", "1"}), StreamCmd::Select);
    EXPECT_EQ(classifyCommand(V{"ping"}), StreamCmd::Ping);
    EXPECT_EQ(classifyCommand(V{"REPLCONF", "GETACK", "*"}), StreamCmd::Getack);
    EXPECT_EQ(classifyCommand(V{"replconf", "ack", "1"}), StreamCmd::Replconf);
    EXPECT_EQ(classifyCommand(V{"MULTI"}), StreamCmd::Multi);
    EXPECT_EQ(classifyCommand(V{"exec"}), StreamCmd::Exec);
    EXPECT_EQ(classifyCommand(V{"FLUSHALL"}), StreamCmd::Flush);
    EXPECT_EQ(classifyCommand(V{"set", "k", "v"}), StreamCmd::Data);
}

TEST(QuorelFilterCommands, KeyPositions) {
    using V = std::vector<std::string>;
    using P = std::vector<size_t>;
    struct Case {
        V argv;
        P want;
    } cases[] = {
        {{"SET", "k", "v", "PXAT", "1"}, {1}},
        {{"del", "a", "b", "c"}, {1, 2, 3}},
        {{"MSET", "a", "1", "b", "2"}, {1, 3}},
        {{"RENAME", "a", "b"}, {1, 2}},
        {{"BITOP", "AND", "d", "a", "b"}, {2, 3, 4}},
        {{"ZUNIONSTORE", "d", "2", "a", "b", "WEIGHTS", "1", "2"}, {1, 3, 4}},
        {{"XGROUP", "CREATE", "s", "g", "$"}, {2}},
        {{"SORT", "l", "BY", "w_*", "STORE", "dst"}, {1, 5}},
        {{"PUBLISH", "chan", "msg"}, {}},
        {{"FUNCTION", "LOAD", "code"}, {}},
        {{"PING"}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(keyPositions(c.argv), c.want) << c.argv[0];
}

TEST(QuorelFilterCommands, FilterOutcome) {
    using V = std::vector<std::string>;
    SyncOptions o;
    o.filterkey = {"k"};
    KeyFilter f(o);
    struct Case {
        V argv;
        FilterOutcome want;
        V after;
    } cases[] = {
        {{"SET", "k1", "v"}, FilterOutcome::Forward, {"SET", "k1", "v"}},
        {{"SET", "x1", "v"}, FilterOutcome::Drop, {"SET", "x1", "v"}},
        {{"DEL", "x1", "k1", "x2", "k2"}, FilterOutcome::Trimmed, {"DEL", "k1", "k2"}},
        {{"MSET", "x", "1", "k", "2"}, FilterOutcome::Trimmed, {"MSET", "k", "2"}},
        {{"RENAME", "k1", "x1"}, FilterOutcome::Mixed, {"RENAME", "k1", "x1"}},
        {{"PUBLISH", "x", "m"}, FilterOutcome::Forward, {"PUBLISH", "x", "m"}},
    };
    for (auto& c : cases) {
        V argv = c.argv;
        EXPECT_EQ(filterCommand(argv, f), c.want) << c.argv[0] << " " << c.argv[1];
        EXPECT_EQ(argv, c.after);
    }
    V argv{"SET", "x", "v"};
    EXPECT_EQ(filterCommand(argv, KeyFilter{SyncOptions{}}), FilterOutcome::Forward);
}
