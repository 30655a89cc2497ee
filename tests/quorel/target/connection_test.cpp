#include "target/connection.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "resp.h"
#include "support/eventually.h"
#include "support/redis.h"
#include "support/resp_client.h"
#include "support/resp_peer.h"

namespace {

using namespace std::chrono_literals;

// A target that greets and names its 16 databases, then answers each command with what
// answer() says.
RespPeer::Handler targetAnswering(std::function<std::string(const RespPeer::Command&)> answer) {
    return [answer](const RespPeer::Command& cmd, size_t) -> RespPeer::Answer {
        if (cmd.at(0) == "PING") return {"+PONG\r\n"};
        if (cmd.at(0) == "CONFIG") return {"*2\r\n$9\r\ndatabases\r\n$2\r\n16\r\n"};
        return {answer(cmd)};
    };
}

Reply parseReplyText(std::string_view text) {
    Reply r;
    auto used = parseReply(text, r);
    EXPECT_TRUE(used.ok() && used.value == text.size()) << text;
    return r;
}

std::unique_ptr<TargetConn> connectTo(const RespPeer& peer, Stats& stats) {
    auto t = TargetConn::connect(peer.addr(), {}, stats);
    EXPECT_TRUE(t.ok()) << t.err.msg;
    return std::move(t.value);
}

}  // namespace

// The database count comes from CONFIG GET or, where CONFIG is refused, from the SELECTs the
// target accepts; the connection is left in database 0 either way.
TEST(QuorelConnection, CountsTheDatabases) {
    struct Case {
        const char* name;
        std::string config;  // the answer to CONFIG GET databases
        int64_t selectable;  // SELECT n works for n below this
        int64_t want;
    } cases[] = {
        {"config", "*2\r\n$9\r\ndatabases\r\n$2\r\n16\r\n", 16, 16},
        {"config refused", "-ERR unknown command 'CONFIG'\r\n", 7, 7},
        {"config without permission", "-NOPERM no\r\n", 1, 1},
        {"config answers nothing useful", "*0\r\n", 1000, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RespPeer peer([&](const RespPeer::Command& cmd, size_t) -> RespPeer::Answer {
            if (cmd.at(0) == "PING") return {"+PONG\r\n"};
            if (cmd.at(0) == "CONFIG") return {c.config};
            if (cmd.at(0) == "SELECT") {
                return {std::stoll(cmd.at(1)) < c.selectable ? "+OK\r\n"
                                                             : "-ERR DB index is out of range\r\n"};
            }
            return {"-ERR unexpected\r\n"};
        });
        Stats stats;
        auto target = connectTo(peer, stats);
        ASSERT_TRUE(target);
        EXPECT_EQ(target->databases(), c.want);
        auto sent = peer.commands();
        if (sent.back().at(0) == "SELECT") {
            EXPECT_EQ(sent.back(), (RespPeer::Command{"SELECT", "0"}));
        }
    }
}

// A lost connection wakes a thread waiting for replies and whoever asked to be woken, and
// every later call gives the same reason.
TEST(QuorelConnection, LostConnectionWakesEveryWaiter) {
    RespPeer peer(targetAnswering([](const RespPeer::Command&) { return ""; }));
    Stats stats;
    auto target = connectTo(peer, stats);
    ASSERT_TRUE(target);
    std::atomic<int> woken{0};
    target->onFailure([&] { ++woken; });
    ASSERT_FALSE(target->send(encodeCommand({"SET", "k", "v"}), {Pending::Kind::Apply, "SET"}));
    auto drained = std::async(std::launch::async, [&] { return target->drain(); });
    EXPECT_EQ(drained.wait_for(300ms), std::future_status::timeout) << "no reply came yet";

    peer.closeClient();
    ASSERT_EQ(drained.wait_for(10s), std::future_status::ready);
    const std::string reason = "target " + peer.addr() + " closed the connection";
    EXPECT_EQ(drained.get().msg, reason);
    EXPECT_EQ(woken.load(), 1);
    EXPECT_EQ(target->failure().msg, reason);
    EXPECT_EQ(target->send(encodeCommand({"PING"}), {}).msg, reason);
    // Asking after the loss wakes at once.
    target->onFailure([&] { woken += 10; });
    EXPECT_EQ(woken.load(), 11);
}

// Replies that leave the connection in an unknown state end it; a refused key does not. A
// refused SELECT is told to whoever waits for its answer: what follows it would otherwise land
// in the database before it.
TEST(QuorelConnection, WhichRepliesEndTheConnection) {
    struct Case {
        const char* name;
        std::string reply;
        Pending::Kind kind;
        const char* what;
        std::string failure;  // "" = the connection goes on; {addr} stands for the address
        bool drainSays;       // the wait for the answers returns the failure
    } cases[] = {
        {"refused key", "-BUSYKEY exists\r\n", Pending::Kind::Restore, "k", "", false},
        {"refused command", "-ERR wrong\r\n", Pending::Kind::Apply, "INCR", "", false},
        {"refused SELECT", "-ERR DB index is out of range\r\n", Pending::Kind::Internal,
         "SELECT 99", "target {addr} refused SELECT 99: ERR DB index is out of range", true},
        {"two replies for one command", "+OK\r\n+OK\r\n", Pending::Kind::Apply, "SET",
         "target {addr} sent a reply nobody asked for", false},
        {"no reply at all", "?\r\n", Pending::Kind::Apply, "SET",
         "target {addr}: unexpected reply byte \"?\"", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RespPeer peer(targetAnswering([&](const RespPeer::Command&) { return c.reply; }));
        Stats stats;
        auto target = connectTo(peer, stats);
        ASSERT_TRUE(target);
        testing::internal::CaptureStderr();
        ASSERT_FALSE(target->send(encodeCommand({"X"}), {c.kind, c.what}));
        Error drained = target->drain();
        std::string log = testing::internal::GetCapturedStderr();
        std::string want = c.failure;
        if (size_t at = want.find("{addr}"); at != std::string::npos) {
            want.replace(at, 6, peer.addr());
        }
        if (want.empty()) {
            EXPECT_FALSE(drained) << drained.msg;
            EXPECT_FALSE(target->failure());
            EXPECT_EQ(stats.keysFailed + stats.commandsFailed, 1u);
            EXPECT_NE(log.find(c.reply.substr(1, c.reply.size() - 3)), std::string::npos) << log;
        } else {
            // The drain may end at the first reply, just before the second one is read.
            if (c.drainSays) {
                EXPECT_EQ(drained.msg, want);
            }
            EXPECT_TRUE(eventually([&] { return bool(target->failure()); }, 10s));
            EXPECT_EQ(target->failure().msg, want);
            // Refused or garbled, not lost: the copy ends instead of connecting again.
            EXPECT_FALSE(target->failure().connectionLost());
        }
    }
}

// A key's answer: RESTORE's OK, or the 0 of RENAMENX and the nil of SET NX where RESTORE
// would say BUSYKEY; a payload kept for a rebuild comes back when the target cannot read its
// format, and only then.
TEST(QuorelConnection, KeyAnswersAndHeldPayloads) {
    struct Case {
        const char* name;
        std::string reply;
        bool held;
        uint64_t restored, failed;
        bool refused;
    } cases[] = {
        {"restored", "+OK\r\n", false, 1, 0, false},
        {"renamed", ":1\r\n", false, 1, 0, false},
        {"rename refused", ":0\r\n", false, 0, 1, false},
        {"set refused", "$-1\r\n", false, 0, 1, false},
        {"held, restored", "+OK\r\n", true, 1, 0, false},
        {"held, key taken", "-BUSYKEY Target key name already exists.\r\n", true, 0, 1, false},
        {"held, version", "-ERR DUMP payload version or checksum are wrong\r\n", true, 0, 0, true},
        {"held, format", "-ERR Bad data format\r\n", true, 0, 0, true},
        {"not held, version", "-ERR DUMP payload version or checksum are wrong\r\n", false, 0, 1,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RespPeer peer(targetAnswering([&](const RespPeer::Command&) { return c.reply; }));
        Stats stats;
        auto target = connectTo(peer, stats);
        ASSERT_TRUE(target);
        Pending p{Pending::Kind::Restore, "k"};
        if (c.held) p.held = std::make_shared<HeldPayload>(HeldPayload{"k", 3, -1, "payload", {}});
        testing::internal::CaptureStderr();
        ASSERT_FALSE(target->send(encodeCommand({"X"}), p));
        ASSERT_FALSE(target->drain());
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(stats.keysRestored.load(), c.restored);
        EXPECT_EQ(stats.keysFailed.load(), c.failed);
        if (c.failed) {
            EXPECT_NE(log.find("restore key \"k\" failed"), std::string::npos) << log;
        }
        EXPECT_EQ(target->heldBytes(), c.refused ? 7u : 0u);
        auto refused = target->takeRefused();
        ASSERT_EQ(refused.size(), c.refused ? 1u : 0u);
        EXPECT_EQ(target->heldBytes(), 0u);
        if (c.refused) {
            EXPECT_EQ(refused[0]->db, 3);
            EXPECT_EQ(refused[0]->refusal, c.reply.substr(1, c.reply.size() - 3));
        }
    }
}

// The tool's connection to a real server.
class QuorelConnectionOnAServer : public testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        server = RedisServer::start({}, &why);
        ASSERT_TRUE(server) << why;
        auto t = TargetConn::connect(server->addr(), {}, stats);
        ASSERT_TRUE(t.ok()) << t.err.msg;
        connection = std::move(t.value);
    }
    std::unique_ptr<RedisServer> server;
    Stats stats;
    std::unique_ptr<TargetConn> connection;
};

// Commands given by their arguments reach a real server whole and in order with those sent
// encoded, whether they pass the write size many times over in small arguments or in one
// argument written past the queue.
TEST_F(QuorelConnectionOnAServer, CommandsByArgumentsInOrder) {
    TargetConn& target = *connection;
    CommandArgs push{"RPUSH", "l"};
    for (int i = 0; i < 300000; ++i) push.push_back(i % 1000 == 0 ? "x" : "");
    const std::string big(3u << 20, 'b');
    ASSERT_FALSE(target.send(encodeCommand({"SET", "s", "v"}), {Pending::Kind::Apply, "SET"}));
    ASSERT_FALSE(target.sendArgs(push, {Pending::Kind::Apply, "RPUSH"}));
    ASSERT_FALSE(target.sendArgs({"APPEND", "s", "1"}, {Pending::Kind::Apply, "APPEND"}));
    ASSERT_FALSE(target.sendArgs({"APPEND", "s", big}, {Pending::Kind::Apply, "APPEND"}));
    ASSERT_FALSE(target.send(encodeCommand({"APPEND", "s", "2"}), {Pending::Kind::Apply, "x"}));
    ASSERT_FALSE(target.drain());
    EXPECT_EQ(stats.commandsApplied.load(), 5u);
    EXPECT_EQ(stats.commandsFailed.load(), 0u);
    RespClient c(server->addr());
    EXPECT_EQ(c.call({"LLEN", "l"}).integer, 300000);
    EXPECT_EQ(c.call({"LINDEX", "l", "1000"}).str, "x");
    EXPECT_EQ(c.call({"LINDEX", "l", "1001"}).str, "");
    EXPECT_EQ(c.call({"GET", "s"}).str, "v1" + big + "2");
}

// A command left half written would swallow whatever follows it: the connection is given up
// instead, as a lost one, and what was complete before it still lands.
TEST_F(QuorelConnectionOnAServer, UnfinishedCommandGivesTheConnectionUp) {
    TargetConn& target = *connection;
    ASSERT_FALSE(target.sendArgs({"SET", "before", "v"}, {Pending::Kind::Apply, "SET"}));
    ASSERT_FALSE(target.beginCommand(3, {Pending::Kind::Rebuild, "k"}));
    ASSERT_FALSE(target.argument("SET"));
    ASSERT_FALSE(target.argument("k"));
    ASSERT_FALSE(target.beginArgument(10));
    ASSERT_FALSE(target.argumentBytes("abc"));
    testing::internal::CaptureStderr();
    Error e = target.send(encodeCommand({"SET", "after", "v"}), {Pending::Kind::Apply, "SET"});
    (void)testing::internal::GetCapturedStderr();
    EXPECT_NE(e.msg.find("giving up the connection: a command was left half written"),
              std::string::npos)
        << e.msg;
    EXPECT_TRUE(target.failure().connectionLost());
    EXPECT_TRUE(target.failure());
    RespClient c(server->addr());
    EXPECT_EQ(c.call({"EXISTS", "k", "after"}).integer, 0);
    // An argument longer than it said gives it up too.
    auto t2 = TargetConn::connect(server->addr(), {}, stats);
    ASSERT_TRUE(t2.ok()) << t2.err.msg;
    ASSERT_FALSE(t2.value->beginCommand(2, {Pending::Kind::Apply, "ECHO"}));
    ASSERT_FALSE(t2.value->argument("ECHO"));
    ASSERT_FALSE(t2.value->beginArgument(2));
    EXPECT_TRUE(t2.value->argumentBytes("abc"));
    EXPECT_TRUE(t2.value->failure().connectionLost());
}

// A transaction's commands count when its EXEC is answered, by what the answer says each did:
// one refused as it runs is named and the rest count as applied; one refused while queued
// aborts them all, and every one counts as refused. The tool's own commands in it count as
// neither.
TEST_F(QuorelConnectionOnAServer, TransactionCountedByItsExec) {
    auto tx = [&](std::vector<std::vector<std::string_view>> commands) {
        Pending exec{Pending::Kind::Exec, "EXEC"};
        EXPECT_FALSE(
            connection->send(encodeCommand({"MULTI"}), {Pending::Kind::Internal, "MULTI"}));
        for (const auto& c : commands) {
            const bool own = c[0] == "GET";
            exec.batch.push_back({std::string(c[0]), !own});
            EXPECT_FALSE(connection->send(
                encodeCommand(c),
                {own ? Pending::Kind::Internal : Pending::Kind::Queued, std::string(c[0])}));
        }
        EXPECT_FALSE(connection->send(encodeCommand({"EXEC"}), std::move(exec)));
        EXPECT_FALSE(connection->drain());
    };
    testing::internal::CaptureStderr();
    tx({{"SET", "a", "1"}, {"RPUSH", "a", "x"}, {"GET", "a"}, {"INCR", "n"}});
    EXPECT_EQ(stats.commandsApplied.load(), 2u);
    EXPECT_EQ(stats.commandsFailed.load(), 1u);
    tx({{"SET", "b", "1"}, {"NOSUCHCOMMAND", "b"}, {"INCR", "n"}});
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(stats.commandsApplied.load(), 2u) << "nothing of an aborted transaction applied";
    EXPECT_EQ(stats.commandsFailed.load(), 4u);
    EXPECT_NE(log.find("apply RPUSH failed: WRONGTYPE"), std::string::npos) << log;
    EXPECT_NE(log.find("apply NOSUCHCOMMAND refused when queued: ERR unknown command"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("apply a transaction of 3 commands failed, none of them applied: "
                       "EXECABORT"),
              std::string::npos)
        << log;
    EXPECT_EQ(RespClient(server->addr()).call({"EXISTS", "b"}).integer, 0);

    // A cluster target's unit names no batch: its first commands are the source's.
    Reply answer = parseReplyText("*3\r\n+OK\r\n-WRONGTYPE no\r\n+OK\r\n");
    Pending unit{Pending::Kind::Exec, "EXEC"};
    unit.unitCommands = 2;
    Stats s;
    testing::internal::CaptureStderr();
    accountReply(s, unit, answer);
    accountReply(s, unit, parseReplyText("-EXECABORT discarded\r\n"));
    (void)testing::internal::GetCapturedStderr();
    EXPECT_EQ(s.commandsApplied.load(), 1u);
    EXPECT_EQ(s.commandsFailed.load(), 3u);
}

// Only what the target holds whole and leaves unanswered is its silence: a command still queued
// here, or one whose long argument waits for the rest of a slow source's bytes, is not, however
// long the wait; once the command is complete the target answers it. A target that does hold
// a command and answers nothing still counts as lost after the time-out.
TEST_F(QuorelConnectionOnAServer, OnlyWhatTheTargetHoldsIsItsSilence) {
    enum class Wait { Queued, HalfArgument, LastArgumentEnd };
    struct Case {
        const char* name;
        Wait wait;
    } cases[] = {
        {"a small command not yet written", Wait::Queued},
        {"a long argument half written", Wait::HalfArgument},
        {"a command whose last bytes are queued", Wait::LastArgumentEnd},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto t = TargetConn::connect(server->addr(), {}, stats, 2);
        ASSERT_TRUE(t.ok()) << t.err.msg;
        TargetConn& target = *t.value;
        // Answered, so the wait below is the only thing that could look like silence.
        ASSERT_FALSE(target.send(encodeCommand({"SET", "a", "1"}), {Pending::Kind::Apply, "SET"}));
        ASSERT_FALSE(target.drain());
        const std::string piece(300 * 1024, 'p');
        if (c.wait == Wait::Queued) {
            ASSERT_FALSE(
                target.send(encodeCommand({"SET", "b", "2"}), {Pending::Kind::Apply, "SET"}));
        } else {
            ASSERT_FALSE(target.beginCommand(3, {Pending::Kind::Rebuild, "b"}));
            ASSERT_FALSE(target.argument("APPEND"));
            ASSERT_FALSE(target.argument("b"));
            ASSERT_FALSE(target.beginArgument(2 * piece.size()));
            ASSERT_FALSE(target.argumentBytes(piece));
            if (c.wait == Wait::LastArgumentEnd) {
                ASSERT_FALSE(target.argumentBytes(piece));
            }
        }
        // Three times the time-out.
        std::this_thread::sleep_for(6s);
        EXPECT_FALSE(target.failure()) << target.failure().msg;
        if (c.wait == Wait::HalfArgument) {
            ASSERT_FALSE(target.argumentBytes(piece));
        }
        EXPECT_FALSE(target.drain()) << target.failure().msg;
    }
    // A command the target holds and does not answer: lost after the time-out, as before.
    auto t = TargetConn::connect(server->addr(), {}, stats, 2);
    ASSERT_TRUE(t.ok()) << t.err.msg;
    ASSERT_EQ(::kill(server->pid(), SIGSTOP), 0);
    ASSERT_FALSE(t.value->send(encodeCommand({"SET", "c", "3"}), {Pending::Kind::Apply, "SET"}));
    ASSERT_FALSE(t.value->flush());
    EXPECT_TRUE(eventually([&] { return t.value->failure().connectionLost(); }, 10s));
    ::kill(server->pid(), SIGCONT);
    EXPECT_NE(t.value->failure().msg.find("answered nothing for 2 s"), std::string::npos)
        << t.value->failure().msg;
}
