/*
 * Checks how a command is reduced to its keys and how the key filter then decides what happens to
 * it. The tests climb that chain from the bottom: a key hashes to a slot, KeyFilter weighs prefix,
 * slot and database, classifyCommand and keyPositions read an argument list, and filterCommand
 * joins the two and edits the arguments in place. The inputs are literal and each test builds its
 * own filter, so no state passes from one test to the next.
 */
#include "filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands.h"
#include "escape.h"

// Each slot as a cluster-mode redis-server 7.0 answered CLUSTER KEYSLOT for the key.
TEST(QuorelFilterSlots, KnownSlots) {
    // 0x31C3 is 12739, already below 16384, so the slot listed for the same string is the whole
    // checksum; a larger one keeps only its low 14 bits.
    EXPECT_EQ(crc16Xmodem("123456789"), 0x31C3);
    using namespace std::string_literals;
    // Keys holding a zero byte need the s suffix, which takes the length from the literal; a plain
    // C string would end there.
    struct Case {
        std::string key;
        int slot;
    } cases[] = {
        {"", 0},
        {"foo", 12182},
        {"hello", 866},
        {"123456789", 12739},
        {"user:1000", 1649},
        {"user1000", 3443},
        {"{user1000}.following", 3443},
        {"{user1000}.followers", 3443},
        {"foo{bar}", 5061},  // tag at the end
        {"bar", 5061},
        {"x{foo}y{bar}", 12182},  // the first tag counts
        {"{}", 15257},            // an empty tag hashes the whole key
        {"{}foo", 9500},
        {"foo{}{bar}", 8363},
        {"foo{bar", 15278},  // unclosed: the whole key
        {"{", 4092},
        {"}", 12090},
        {"foo{{bar}}zap", 4015},  // nested: the tag runs to the first closing brace
        {"{bar", 4015},
        {"{a{b}c}", 13340},
        {"a{b", 13340},
        {"}a{b}", 3300},
        {"\0\xff"s, 7920},
        {"bin\0\xff{t}"s, 15891},
        {"\xff{\0\x01}"s, 4129},
        {"{t5}", 8811},
    };
    for (const auto& c : cases) EXPECT_EQ(keyHashSlot(c.key), c.slot) << printable(c.key);
}

TEST(QuorelFilterKeys, PrefixesSlotsAndDatabases) {
    SyncOptions o;
    o.filterkey = {"user:", "{order}"};
    // A key must match one of the prefixes and also fall in one of the slots. {order}x and
    // {order}77 share a slot because only the tag, order, is hashed. 20000 lies past the last
    // slot, 16383, so no key can reach it.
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

    // With default options nothing is filtered, and a database keeps its own number instead of
    // being mapped to a fixed one.
    KeyFilter all{SyncOptions{}};
    EXPECT_FALSE(all.filtersKeys());
    EXPECT_TRUE(all.keyPasses(std::string("\0\xff", 2)));
    EXPECT_TRUE(all.dbPasses(15));
    EXPECT_EQ(all.targetDb(7), 7);
}

TEST(QuorelFilterCommands, Classify) {
    struct Case {
        // Names match in either letter case but only as whole words, so SELECTX is plain data. An
        // empty argument list counts as a Ping.
        std::vector<std::string> argv;
        StreamCmd want;
    } cases[] = {
        {{"SELECT", "1"}, StreamCmd::Select},
        {{"select", "0"}, StreamCmd::Select},
        {{"ping"}, StreamCmd::Ping},
        {{}, StreamCmd::Ping},
        {{"REPLCONF", "GETACK", "*"}, StreamCmd::Getack},
        {{"replconf", "getack", "*"}, StreamCmd::Getack},
        {{"replconf", "ack", "1"}, StreamCmd::Replconf},
        {{"REPLCONF"}, StreamCmd::Replconf},
        {{"MULTI"}, StreamCmd::Multi},
        {{"exec"}, StreamCmd::Exec},
        {{"FLUSHALL"}, StreamCmd::Flush},
        {{"flushdb", "ASYNC"}, StreamCmd::Flush},
        {{"set", "k", "v"}, StreamCmd::Data},
        {{"SELECTX", "1"}, StreamCmd::Data},
        {{"swapdb", "0", "1"}, StreamCmd::Data},
    };
    // The empty row has no first argument to print, hence the guard in the message.
    for (const auto& c : cases) {
        EXPECT_EQ(classifyCommand(CommandArgs(c.argv)), c.want)
            << (c.argv.empty() ? "" : c.argv[0]);
    }
}

TEST(QuorelFilterCommands, KeyPositions) {
    using V = std::vector<std::string>;
    using P = std::vector<uint32_t>;
    struct Case {
        // Positions index the argument list with the command name at 0. In ZUNIONSTORE the count
        // at 2 claims positions 3 and 4, so the weights after them are not taken for keys; in SORT
        // the BY pattern is no key but the STORE destination is.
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
    for (const auto& c : cases) EXPECT_EQ(keyPositions(CommandArgs(c.argv)), c.want) << c.argv[0];
}

// A key count from the wire is checked before any arithmetic: one past the arguments there are
// takes what is there; one that is no number, or not positive, takes nothing.
TEST(QuorelFilterCommands, KeyCounts) {
    using V = std::vector<std::string>;
    using P = std::vector<uint32_t>;
    struct Case {
        // 9223372036854775807 still fits a signed 64-bit integer and is cut to the arguments
        // present, while 99999999999999999999 does not fit and yields no keys. The cut knows no
        // syntax: LMPOP with an oversized count takes LEFT as a key too.
        V argv;
        P want;
    } cases[] = {
        {{"EVAL", "s", "2", "a", "b"}, {3, 4}},
        {{"EVAL", "s", "3", "a", "b"}, {3, 4}},
        {{"EVAL", "s", "2147483647", "a", "b"}, {3, 4}},
        {{"EVAL", "s", "2147483646", "a", "b"}, {3, 4}},
        {{"EVAL", "s", "2147483648", "a", "b"}, {3, 4}},
        {{"EVAL", "s", "9223372036854775807", "a", "b"}, {3, 4}},
        {{"EVAL", "s", "99999999999999999999", "a", "b"}, {}},
        {{"EVAL", "s", "0", "a", "b"}, {}},
        {{"EVAL", "s", "-1", "a", "b"}, {}},
        {{"EVAL", "s", "-2147483648", "a", "b"}, {}},
        {{"EVAL", "s", "x", "a", "b"}, {}},
        {{"EVAL", "s", "", "a", "b"}, {}},
        {{"EVAL", "s", "2x", "a", "b"}, {}},
        {{"EVAL", "s"}, {}},
        {{"LMPOP", "2147483647", "a", "b", "LEFT"}, {2, 3, 4}},
        {{"ZUNIONSTORE", "d", "2147483647", "a"}, {1, 3}},
    };
    for (const auto& c : cases) {
        // The modulo keeps the index in range: EVAL with two arguments prints argument 0, longer
        // rows print argument 2.
        EXPECT_EQ(keyPositions(CommandArgs(c.argv)), c.want)
            << c.argv[0] << " " << c.argv.at(2 % c.argv.size());
    }
}

TEST(QuorelFilterCommands, FilterOutcome) {
    using V = std::vector<std::string>;
    SyncOptions o;
    o.filterkey = {"k"};
    KeyFilter f(o);
    struct Case {
        // DEL loses single keys, MSET loses a key together with its value. RENAME cannot lose one
        // of its two keys, so it is reported as Mixed and left whole. PUBLISH has no keys and is
        // forwarded although x matches no prefix.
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
        // filterCommand changes its argument list, so the outcome is taken first and the list is
        // compared afterwards.
        CommandArgs argv(c.argv);
        EXPECT_EQ(filterCommand(argv, f), c.want) << c.argv[0] << " " << c.argv[1];
        EXPECT_EQ(argv.strings(), c.after);
    }
    CommandArgs argv{"SET", "x", "v"};
    EXPECT_EQ(filterCommand(argv, KeyFilter{SyncOptions{}}), FilterOutcome::Forward);
}
