/*
 * Checks replaySafe(), which tells whether a command may be sent a second time without changing
 * the result. Each row is one command with the expected answer, turned into CommandArgs by
 * argsOf(). Options matter as much as the command's name, so SET and ZADD appear in both groups.
 */
#include "commands/replay_safe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

CommandArgs argsOf(const std::vector<std::string>& words) {
    CommandArgs a;
    for (const std::string& w : words) a.push_back(w);
    return a;
}

}  // namespace

// Safe: it writes what it names, whatever was there; not safe: its result depends on what was
// there, or it would land later than the source's when sent again.
TEST(QuorelReplaySafe, ByWhatACommandReads) {
    // Absolute times are safe and relative ones are not: PXAT and PEXPIREAT give the same moment
    // on each run, while EX 10 or PEXPIRE starts counting again. Conditions (NX, XX, GT) and
    // increments depend on what the first run left behind. Commands cut short, such as "SET k" or
    // "ZADD z 1", are not safe either.
    struct Case {
        std::vector<std::string> cmd;
        bool safe;
    } cases[] = {
        {{"SET", "k", "v"}, true},
        {{"set", "k", "v", "PXAT", "1700000000000"}, true},
        {{"SET", "k", "v", "KEEPTTL"}, true},
        {{"SET", "k", "v", "NX"}, false},
        {{"SET", "k", "v", "XX"}, false},
        {{"SET", "k", "v", "GET"}, false},
        {{"SET", "k", "v", "EX", "10"}, false},
        {{"SET", "k"}, false},
        {{"DEL", "a", "b"}, true},
        {{"UNLINK", "a"}, true},
        {{"MSET", "a", "1", "b", "2"}, true},
        {{"HSET", "h", "f", "v"}, true},
        {{"HDEL", "h", "f"}, true},
        {{"SADD", "s", "m"}, true},
        {{"SREM", "s", "m"}, true},
        {{"ZADD", "z", "1", "a", "2.5", "b"}, true},
        {{"ZADD", "z", "CH", "1", "a"}, true},
        {{"ZADD", "z", "1", "NX"}, true},  // a member named NX
        {{"ZADD", "z", "NX", "1", "a"}, false},
        {{"ZADD", "z", "GT", "CH", "1", "a"}, false},
        {{"ZADD", "z", "INCR", "1", "a"}, false},
        {{"ZADD", "z", "1"}, false},
        {{"PEXPIREAT", "k", "1700000000000"}, true},
        {{"PERSIST", "k"}, true},
        {{"SETRANGE", "k", "3", "x"}, true},
        {{"INCR", "n"}, false},
        {{"INCRBY", "n", "2"}, false},
        {{"APPEND", "k", "x"}, false},
        {{"LPUSH", "l", "x"}, false},
        {{"RPUSH", "l", "x"}, false},
        {{"RENAME", "a", "b"}, false},
        {{"HINCRBY", "h", "f", "1"}, false},
        {{"PEXPIRE", "k", "100"}, false},
        {{"XADD", "s", "1-1", "f", "v"}, false},
        {{"RESTORE", "k", "0", "payload", "REPLACE"}, false},
    };
    for (const auto& c : cases) {
        std::string text;
        for (const auto& w : c.cmd) text += w + " ";
        EXPECT_EQ(replaySafe(argsOf(c.cmd)), c.safe) << text;
    }
    // With no words there is no name to judge, and the answer is the cautious one.
    EXPECT_FALSE(replaySafe(CommandArgs{}));
}
