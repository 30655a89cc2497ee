#include "support/aof_tail.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "resp.h"
#include "support/proc.h"
#include "support/redis.h"
#include "support/resp_client.h"

namespace {

std::string cmd(const std::vector<std::string_view>& args) {
    return encodeCommand(args);
}
std::string transaction(const std::vector<std::string>& commands) {
    std::string t = cmd({"MULTI"});
    for (const auto& c : commands) t += c;
    return t + cmd({"EXEC"});
}

}  // namespace

// Units as Redis writes them: SELECTs and annotations go with the unit after them, a
// transaction is one unit of its inner commands, and what is torn at the end is left out.
TEST(AofTailLayout, Units) {
    const std::string select = cmd({"SELECT", "0"});
    const std::string set = cmd({"set", "k", std::string("a\r\nb", 4)});
    const std::string tx = transaction({cmd({"INCR", "c"}), cmd({"INCRBY", "c", "2"})});
    const std::string stamp = "#TS:1700000000\r\n";
    const std::string text = select + set + stamp + tx + cmd({"DEL", "k"});
    auto layout = aofLayout(text);
    ASSERT_TRUE(layout.ok()) << layout.err.msg;
    const auto& u = layout.value.units;
    ASSERT_EQ(u.size(), 3u);
    EXPECT_EQ(u[0].begin, 0u);  // its SELECT included
    EXPECT_EQ(u[0].end, select.size() + set.size());
    EXPECT_FALSE(u[0].transaction);
    EXPECT_EQ(u[1].begin, u[0].end);  // its annotation included
    EXPECT_EQ(u[1].end, u[0].end + stamp.size() + tx.size());
    EXPECT_TRUE(u[1].transaction);
    EXPECT_EQ(u[1].commands, 2u);
    EXPECT_EQ(u[2].end, text.size());
    EXPECT_EQ(layout.value.complete, text.size());
}

TEST(AofTailLayout, TornTailIsLeftOut) {
    const std::string head = cmd({"SET", "a", "1"});
    const std::string more = cmd({"SET", "b", "22"});
    struct Case {
        const char* what;
        std::string tail;
    };
    const Case cases[] = {
        {"a command cut in its header", more.substr(0, 3)},
        {"a command cut in a bulk string", more.substr(0, more.size() - 3)},
        {"a command without its last CRLF", more.substr(0, more.size() - 1)},
        {"a MULTI without its EXEC", cmd({"MULTI"}) + cmd({"INCR", "c"})},
        {"an annotation without its line end", "#TS:17000"},
    };
    for (const Case& c : cases) {
        auto layout = aofLayout(head + c.tail);
        ASSERT_TRUE(layout.ok()) << c.what << ": " << layout.err.msg;
        EXPECT_EQ(layout.value.units.size(), 1u) << c.what;
        EXPECT_EQ(layout.value.complete, head.size()) << c.what;
    }
}

TEST(AofTailLayout, Errors) {
    struct Case {
        const char* what;
        std::string text;
        const char* says;
    };
    const Case cases[] = {
        {"a reply, not a command", "+OK\r\n", "expected '*'"},
        {"an integer argument", "*2\r\n$4\r\nINCR\r\n:1\r\n", "expected '$'"},
        {"a negative length", "*1\r\n$-1\r\n", "bad length"},
        {"a length that is no number", "*x\r\n", "bad length"},
        {"no arguments", "*0\r\n", "no arguments"},
        {"a bulk string longer than its length", "*1\r\n$4\r\nPINGX\r\n", "without its CRLF"},
        {"EXEC outside a transaction", cmd({"EXEC"}), "EXEC outside"},
        {"MULTI inside a transaction", cmd({"MULTI"}) + cmd({"MULTI"}), "MULTI inside"},
    };
    for (const Case& c : cases) {
        auto layout = aofLayout(cmd({"SET", "a", "1"}) + c.text);
        ASSERT_FALSE(layout.ok()) << c.what;
        EXPECT_NE(layout.err.msg.find(c.says), std::string::npos)
            << c.what << ": " << layout.err.msg;
        EXPECT_EQ(layout.err.kind, ErrorKind::Protocol) << c.what;
    }
}

// The cut lands before the count-th last unit of the kind asked for; the rest goes with it.
TEST(AofTailCutPoint, CountsTheKindAsked) {
    const std::vector<std::string> pieces = {
        cmd({"SET", "a", "1"}),             // 0: command
        transaction({cmd({"INCR", "c"})}),  // 1: transaction
        cmd({"SET", "b", "2"}),             // 2: command
        transaction({cmd({"INCR", "c"})}),  // 3: transaction
        cmd({"SET", "c", "3"}),             // 4: command
    };
    std::string text;
    std::vector<size_t> begins;
    for (const auto& p : pieces) {
        begins.push_back(text.size());
        text += p;
    }
    auto layout = aofLayout(text + "*3\r\n$3\r\nSET");
    ASSERT_TRUE(layout.ok()) << layout.err.msg;
    struct Case {
        size_t count;
        AofTail by;
        size_t at;
    };
    const Case cases[] = {
        {0, AofTail::Transactions, text.size()}, {1, AofTail::Transactions, begins[3]},
        {2, AofTail::Transactions, begins[1]},   {1, AofTail::Commands, begins[4]},
        {2, AofTail::Commands, begins[2]},       {3, AofTail::Commands, begins[0]},
    };
    for (const Case& c : cases) {
        auto at = aofCutPoint(layout.value, c.count, c.by);
        ASSERT_TRUE(at.ok()) << c.count << ": " << at.err.msg;
        EXPECT_EQ(at.value, c.at) << c.count << (c.by == AofTail::Commands ? " commands" : " tx");
    }
    auto tooMany = aofCutPoint(layout.value, 3, AofTail::Transactions);
    ASSERT_FALSE(tooMany.ok());
    EXPECT_NE(tooMany.err.msg.find("holds 2 transactions"), std::string::npos) << tooMany.err.msg;
}

TEST(AofTailManifest, PicksTheLastIncrementalFile) {
    auto name = lastIncrementalAof(
        "file appendonly.aof.3.base.rdb seq 3 type b\n"
        "file appendonly.aof.4.incr.aof seq 4 type i\n"
        "file appendonly.aof.2.incr.aof seq 2 type h\n"
        "type i seq 5 file appendonly.aof.5.incr.aof\n");
    ASSERT_TRUE(name.ok()) << name.err.msg;
    EXPECT_EQ(name.value, "appendonly.aof.5.incr.aof");

    struct Case {
        const char* manifest;
        const char* says;
    };
    const Case cases[] = {
        {"file appendonly.aof.1.base.rdb seq 1 type b\n", "no incremental file"},
        {"file appendonly.aof.1.incr.aof seq 1\n", "line 1: not \"file"},
        {"file a seq one type i\n", "bad seq"},
        {"file \"my aof.incr.aof\" seq 1 type i\n", "quoted file name"},
    };
    for (const Case& c : cases) {
        auto r = lastIncrementalAof(c.manifest);
        ASSERT_FALSE(r.ok()) << c.manifest;
        EXPECT_NE(r.err.msg.find(c.says), std::string::npos) << r.err.msg;
    }
}

TEST(AofTailCut, NoAppendOnlyDirectory) {
    TempDir dir;
    auto cut = cutAofTail(dir.path(), 1, AofTail::Transactions);
    ASSERT_FALSE(cut.ok());
    EXPECT_NE(cut.err.msg.find("appendonlydir"), std::string::npos) << cut.err.msg;
}

namespace {

struct ServerCase {
    const char* name;
    int stopSignal;  // how the server ends before the cut
    AofTail by;
    int64_t counter;  // after cutting 3 of the kind: transaction i added i, of 1..10
    int64_t listLength;
    size_t commandsRemoved;
};

class AofTailServer : public ::testing::TestWithParam<ServerCase> {};

}  // namespace

// Ten transactions, each followed by a plain RPUSH; the cut takes the last three of the kind
// asked for and all after, and the restarted server holds exactly what came before.
TEST_P(AofTailServer, RestartsWithoutTheCutTail) {
    const ServerCase& c = GetParam();
    std::string why;
    RedisServer::Options opts;
    opts.extra = {"--appendonly", "yes", "--appendfsync", "always"};
    auto server = RedisServer::start(opts, &why);
    ASSERT_TRUE(server) << why;
    RespClient client(server->addr());
    for (int i = 1; i <= 10; ++i) {
        client.call({"MULTI"});
        client.call({"INCRBY", "counter", std::to_string(i)});
        client.call({"SET", "last", std::to_string(i)});
        ASSERT_FALSE(client.call({"EXEC"}).isError());
        client.call({"RPUSH", "list", std::to_string(i)});
    }
    ASSERT_EQ(client.call({"GET", "counter"}).str, "55");
    if (c.stopSignal == SIGKILL) {
        ASSERT_EQ(kill(server->pid(), SIGKILL), 0);
    }
    server->stop();

    auto cut = cutAofTail(server->dir(), 3, c.by);
    ASSERT_TRUE(cut.ok()) << cut.err.msg;
    EXPECT_LT(cut.value.sizeAfter, cut.value.sizeBefore);
    EXPECT_EQ(cut.value.transactions, c.by == AofTail::Transactions ? 3u : 2u);
    EXPECT_EQ(cut.value.commands, c.commandsRemoved);
    const size_t logBefore = readText(server->dir() + "/redis.log").size();
    ASSERT_TRUE(server->restart(&why)) << why;

    RespClient again(server->addr());
    EXPECT_EQ(again.call({"GET", "counter"}).str, std::to_string(c.counter));
    EXPECT_EQ(again.call({"LLEN", "list"}).integer, c.listLength);
    const std::string log = readText(server->dir() + "/redis.log").substr(logBefore);
    EXPECT_NE(log.find("DB loaded from append only file"), std::string::npos) << log;
    // What Redis says when it loads a torn file or reverts an unfinished transaction.
    for (const char* complaint : {"!!!", "loaded anyway", "Revert incomplete"})
        EXPECT_EQ(log.find(complaint), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Stops, AofTailServer,
    ::testing::Values(ServerCase{"TermTransactions", SIGTERM, AofTail::Transactions, 28, 7, 9},
                      ServerCase{"KillTransactions", SIGKILL, AofTail::Transactions, 28, 7, 9},
                      ServerCase{"TermCommands", SIGTERM, AofTail::Commands, 36, 7, 7},
                      ServerCase{"KillCommands", SIGKILL, AofTail::Commands, 36, 7, 7}),
    [](const auto& info) { return std::string(info.param.name); });
