/*
 * Checks how a command from the replication stream is read before it is passed on: its class, the
 * positions of its keys, what the key filter leaves of it, and how a key arriving by a slot move
 * is turned into a plain RESTORE. Key positions are indexes into the words, with the name at 0.
 * filterCommand() edits the command it is given, so these tests check the words afterwards as well
 * as the outcome.
 */
#include "commands/stream_command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "escape.h"

// Names match whole and in any letter case, so SELECTX is Data. REPLCONF is Getack only with
// GETACK as its next word, and a command without words counts as Ping.
TEST(QuorelStreamCommand, Classify) {
    struct Case {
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
    for (const auto& c : cases) {
        EXPECT_EQ(classifyCommand(CommandArgs(c.argv)), c.want)
            << (c.argv.empty() ? "" : c.argv[0]);
    }
}

// Words that only look like keys must stay out: the w_* pattern after BY, the weights after
// WEIGHTS and the channel of PUBLISH. In the ZUNIONSTORE row the destination is 1, the count of 2
// stands at index 2, and the keys follow at 3 and 4.
TEST(QuorelStreamCommand, KeyPositions) {
    using V = std::vector<std::string>;
    using P = std::vector<uint32_t>;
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
    for (const auto& c : cases) EXPECT_EQ(keyPositions(CommandArgs(c.argv)), c.want) << c.argv[0];
}

// A key count from the wire is checked before any arithmetic: one past the arguments there are
// takes what is there; one that is no number, or not positive, takes nothing.
TEST(QuorelStreamCommand, KeyCounts) {
    using V = std::vector<std::string>;
    using P = std::vector<uint32_t>;
    // "EVAL s 2147483647 a b" has five words, so only 3 and 4 can be keys; adding that count to
    // the first position in 32 bits would overflow. 99999999999999999999 doesn't fit 64 bits and
    // is treated as no number. A count that is too large also takes in trailing words, such as
    // LEFT in the LMPOP row. ZUNIONSTORE's destination is found without the count.
    struct Case {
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
        // The remainder keeps the index in range: "EVAL s" has two words, so 2 % 2 picks word 0,
        // where at(2) would throw.
        EXPECT_EQ(keyPositions(CommandArgs(c.argv)), c.want)
            << c.argv[0] << " " << c.argv.at(2 % c.argv.size());
    }
}

TEST(QuorelStreamCommand, FilterOutcome) {
    using V = std::vector<std::string>;
    SyncOptions o;
    // Keys that begin with "k" pass, so k, k1 and k2 are kept and x1 is not.
    o.filterkey = {"k"};
    KeyFilter f(o);
    struct Case {
        V argv;
        FilterOutcome want;
        // Only Trimmed changes the words, and MSET loses the value along with its key: "x 1" goes
        // as a pair. Mixed leaves RENAME whole, because neither of its two keys can be dropped
        // alone. PUBLISH has no keys, so the filter doesn't hold it back.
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
        CommandArgs argv(c.argv);
        EXPECT_EQ(filterCommand(argv, f), c.want) << c.argv[0] << " " << c.argv[1];
        EXPECT_EQ(argv.strings(), c.after);
    }
    CommandArgs argv{"SET", "x", "v"};
    // Without any filter options the key x, dropped above, is forwarded.
    EXPECT_EQ(filterCommand(argv, KeyFilter{SyncOptions{}}), FilterOutcome::Forward);
}

// A key a slot move brings lands whatever the target holds of it, with its own options kept.
TEST(QuorelStreamCommand, MoveArrivalReplaces) {
    struct Case {
        std::vector<std::string> argv;
        std::vector<std::string> want;  // empty: not an arrival
    } cases[] = {
        {{"RESTORE-ASKING", "k", "0", "p"}, {"RESTORE", "k", "0", "p", "REPLACE"}},
        {{"restore-asking", "k", "5000", "p", "replace"}, {"RESTORE", "k", "5000", "p", "replace"}},
        {{"RESTORE-ASKING", "k", "0", "p", "IDLETIME", "7"},
         {"RESTORE", "k", "0", "p", "IDLETIME", "7", "REPLACE"}},
        // A key named like the option is no option.
        {{"RESTORE-ASKING", "replace", "0", "p"}, {"RESTORE", "replace", "0", "p", "REPLACE"}},
        {{"RESTORE", "k", "0", "p"}, {}},
        {{"RESTORE-ASKING", "k", "0"}, {}},
    };
    for (const auto& c : cases) {
        CommandArgs argv(c.argv);
        // An arrival needs the name, key, TTL and payload, so "RESTORE-ASKING k 0" is none, and
        // neither is a plain RESTORE. ASSERT keeps arrivalAsRestore() from being called on a
        // command judged wrongly.
        ASSERT_EQ(isMoveArrival(argv), !c.want.empty()) << c.argv[0];
        if (!c.want.empty()) {
            // REPLACE goes at the end, after options such as IDLETIME 7, and only if it isn't
            // among them already in any letter case; the row with "replace" gains no second one.
            EXPECT_EQ(arrivalAsRestore(argv).strings(), c.want);
        }
    }
}
