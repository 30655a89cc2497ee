// A standalone target: the bounds of the tool's transactions, and end to end, the built tool
// under a steady write load while its target goes away, stalls or restarts, and while the tool
// itself is killed and run again; afterwards `quorel verify` finds the target equal and the
// source counts no new full copy.

#include "target/standalone_target.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <random>
#include <sstream>
#include <thread>

#include "keys/own_keys.h"
#include "support/eventually.h"
#include "support/fault_proxy.h"
#include "support/proc.h"
#include "support/redis.h"
#include "support/resp_client.h"
#include "support/resp_peer.h"
#include "support/sync_load.h"

TEST(QuorelStandaloneTarget, BatchEndsAtItsBoundsButNotInsideASourceTransaction) {
    BatchBounds b;
    EXPECT_FALSE(b.due(true, false)) << "an empty batch is never ended";
    b.add(10);
    EXPECT_TRUE(b.due(true, false)) << "the source has nothing more right now";
    EXPECT_FALSE(b.due(false, false));
    EXPECT_FALSE(b.due(true, true)) << "a source transaction is not cut";
    for (size_t i = 1; i < BatchBounds::kMaxCommands; ++i) b.add(10);
    EXPECT_TRUE(b.due(false, false)) << "command bound";
    EXPECT_FALSE(b.due(false, true));
    b.reset();
    EXPECT_FALSE(b.due(true, false));
    b.add(BatchBounds::kMaxBytes);
    EXPECT_TRUE(b.due(false, false)) << "byte bound";
}

namespace {

// The source's and the target's counter under the load, which a command applied twice or
// lost would set apart.
void expectCountersEqual(const std::string& source, const std::string& target) {
    for (const char* key : {"{s}:counter", "{s}:tx"}) {
        EXPECT_EQ(RespClient(target).call({"GET", key}).str,
                  RespClient(source).call({"GET", key}).str)
            << key;
    }
}

// The tool has said that it lost its target at addr and is trying to get it back.
bool saysTargetLost(const Tool& tool, const std::string& addr) {
    std::stringstream log(tool.proc->log());
    for (std::string l; std::getline(log, l);) {
        if (l.find("target " + addr) != std::string::npos &&
            l.find("trying to get it back") != std::string::npos)
            return true;
    }
    return false;
}

std::unique_ptr<RedisServer> startTarget() {
    return startServer({"--appendonly", "yes", "--appendfsync", "always"});
}

}  // namespace

// The target behind a fault proxy or stopped outright, in the middle of a write load. The
// tool reconnects, reads its checkpoint and has the source continue from there: the source
// counts a partial sync, no full one, and nothing is applied twice.
TEST(QuorelStandaloneTargetFaults, TargetLostOrRestarted) {
    enum class Fault { Cut, Stall, Stop, Restart };
    struct Case {
        const char* name;
        Fault fault;
    } cases[] = {
        {"link cut", Fault::Cut},
        {"link stalled past --target-timeout", Fault::Stall},
        {"SIGSTOP past --target-timeout, then SIGCONT", Fault::Stop},
        {"SIGKILL, restarted from its append-only file", Fault::Restart},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto source = startServer();
        auto target = startTarget();
        ASSERT_TRUE(source && target);
        std::string why;
        auto proxy = FaultProxy::start(target->addr(), &why);
        ASSERT_TRUE(proxy) << why;
        preload(source->addr(), "s", 2000, 20);
        WriteLoad load({source->addr()}, "s");
        ASSERT_TRUE(load.advance(200));
        SyncCounters initial = countersOf(source->addr());
        Tool tool(source->addr(), proxy->addr(), {"--psync", "--target-timeout=2"});
        ASSERT_TRUE(tool.proc->waitFor("sync rdb done", 1, 60s)) << tool.proc->log();
        ASSERT_TRUE(load.advance(300));
        switch (c.fault) {
            case Fault::Cut:
                proxy->cut();
                break;
            // Away until the tool has given the connection up.
            case Fault::Stall:
                proxy->stall();
                EXPECT_TRUE(eventually([&] { return saysTargetLost(tool, proxy->addr()); }, 30s))
                    << tool.proc->log();
                proxy->resume();
                break;
            case Fault::Stop:
                ASSERT_EQ(::kill(target->pid(), SIGSTOP), 0);
                EXPECT_TRUE(eventually([&] { return saysTargetLost(tool, proxy->addr()); }, 30s))
                    << tool.proc->log();
                ASSERT_EQ(::kill(target->pid(), SIGCONT), 0);
                break;
            case Fault::Restart:
                ASSERT_EQ(::kill(target->pid(), SIGKILL), 0);
                target->stop();
                ASSERT_TRUE(target->restart(&why)) << why;
                break;
        }
        ASSERT_TRUE(tool.proc->waitFor("at the target's checkpoint", 1, 60s)) << tool.proc->log();
        ASSERT_TRUE(tool.proc->waitFor("continuing at offset", 1, 30s)) << tool.proc->log();
        ASSERT_TRUE(load.advance(300));
        load.stop();

        expectDrainedAndEqual(tool, source->addr(), target->addr());
        expectCountersEqual(source->addr(), target->addr());
        SyncCounters after = countersOf(source->addr());
        EXPECT_EQ(after.full, initial.full + 1) << tool.proc->log();
        EXPECT_EQ(after.partial, initial.partial + 1) << tool.proc->log();
        EXPECT_EQ(statNumber(tool.stats(), "target_reconnects"), 1) << tool.stats();
        EXPECT_EQ(linesWith(tool.proc->log(), "sync rdb done"), 1u) << tool.proc->log();
        EXPECT_TRUE(tool.proc->running()) << tool.proc->log();
    }
}

// The target lost in the middle of the snapshot: the checkpoint says a copy was under way, so
// the snapshot is copied again with REPLACE over what the first attempt left.
TEST(QuorelStandaloneTargetFaults, TargetLostDuringTheSnapshot) {
    auto source = startServer();
    auto target = startTarget();
    ASSERT_TRUE(source && target);
    std::string why;
    auto proxy = FaultProxy::start(target->addr(), &why);
    ASSERT_TRUE(proxy) << why;
    preload(source->addr(), "s", 20000, 200);
    WriteLoad load({source->addr()}, "s");
    ASSERT_TRUE(load.advance(200));
    SyncCounters initial = countersOf(source->addr());
    proxy->trickle(64 * 1024, 10ms);
    Tool tool(source->addr(), proxy->addr(), kPsync);
    ASSERT_TRUE(eventually([&] { return statNumber(tool.stats(), "keys_restored") > 100; }, 30s))
        << tool.proc->log();
    ASSERT_EQ(linesWith(tool.proc->log(), "sync rdb done"), 0u);
    proxy->cut();
    proxy->resume();
    ASSERT_TRUE(tool.proc->waitFor("for a full copy", 1, 30s)) << tool.proc->log();
    ASSERT_TRUE(tool.proc->waitFor("sync rdb done", 1, 60s)) << tool.proc->log();
    ASSERT_TRUE(load.advance(300));
    load.stop();
    expectDrainedAndEqual(tool, source->addr(), target->addr());
    expectCountersEqual(source->addr(), target->addr());
    EXPECT_EQ(countersOf(source->addr()).full, initial.full + 2) << tool.proc->log();
    EXPECT_EQ(statNumber(tool.stats(), "keys_failed"), 0) << tool.stats();
}

// A target that stays away past --retry-for ends the tool with one line naming it.
TEST(QuorelStandaloneTargetFaults, GivesUpOnTheTargetPastRetryFor) {
    auto source = startServer();
    auto target = startServer();
    ASSERT_TRUE(source && target);
    RespClient(source->addr()).call({"SET", "k", "v"});
    Tool tool(source->addr(), target->addr(), {"--psync", "--retry-for=3s"});
    ASSERT_TRUE(tool.proc->waitFor("sync rdb done", 1, 30s)) << tool.proc->log();
    target->stop();
    EXPECT_EQ(tool.proc->waitExit(30s), 1) << tool.proc->log();
    std::string log = stripStamps(tool.proc->log());
    std::string last = log.substr(log.rfind('\n', log.size() - 2) + 1);
    EXPECT_EQ(last.rfind("quorel sync: waited 3s for the target " + target->addr() +
                             " to come back, in vain; last: ",
                         0),
              0u)
        << log;
}

// The tool SIGKILLed at random moments of the stream and run again with the same options:
// each run goes on from the checkpoint without a full copy. Killed in the middle of the
// snapshot, the next run copies it again over what the first left.
TEST(QuorelStandaloneTargetFaults, ToolKilledAndRunAgain) {
    auto source = startServer();
    auto target = startServer();
    ASSERT_TRUE(source && target);
    std::string why;
    auto proxy = FaultProxy::start(source->addr(), &why);
    ASSERT_TRUE(proxy) << why;
    preload(source->addr(), "s", 20000, 200);
    WriteLoad load({source->addr()}, "s");
    ASSERT_TRUE(load.advance(200));
    SyncCounters initial = countersOf(source->addr());

    // A slow link keeps the snapshot in flight long enough to kill the tool there.
    proxy->trickle(64 * 1024, 10ms);
    auto tool = std::make_unique<Tool>(proxy->addr(), target->addr(), kPsync);
    ASSERT_TRUE(eventually([&] { return statNumber(tool->stats(), "keys_restored") > 100; }, 30s))
        << tool->proc->log();
    ASSERT_EQ(linesWith(tool->proc->log(), "sync rdb done"), 0u);
    ::kill(tool->proc->pid(), SIGKILL);
    tool->proc->stop();
    proxy->resume();
    tool = std::make_unique<Tool>(proxy->addr(), target->addr(), kPsync);
    ASSERT_TRUE(tool->proc->waitFor("copying again with REPLACE", 1, 30s)) << tool->proc->log();
    ASSERT_TRUE(tool->proc->waitFor("sync rdb done", 1, 60s)) << tool->proc->log();
    EXPECT_EQ(countersOf(source->addr()).full, initial.full + 2);

    std::mt19937 rng(20261216);
    SyncCounters before = countersOf(source->addr());
    const int kills = 3;
    for (int i = 0; i < kills; ++i) {
        ASSERT_TRUE(load.advance(100));
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 1500)(rng)));
        ::kill(tool->proc->pid(), SIGKILL);
        tool->proc->stop();
        tool = std::make_unique<Tool>(proxy->addr(), target->addr(), kPsync);
        ASSERT_TRUE(tool->proc->waitFor("no full copy needed", 1, 30s)) << tool->proc->log();
        EXPECT_EQ(statNumber(tool->stats(), "checkpoint_resumes"), 1) << tool->stats();
    }
    ASSERT_TRUE(load.advance(300));
    load.stop();
    expectDrainedAndEqual(*tool, source->addr(), target->addr());
    expectCountersEqual(source->addr(), target->addr());
    SyncCounters after = countersOf(source->addr());
    EXPECT_EQ(after.full, before.full) << tool->proc->log();
    EXPECT_EQ(after.partial, before.partial + kills) << tool->proc->log();
}

// The source names its database once, not after every continuation: a run resumed from the
// checkpoint takes the database from it, so writes go on landing where they belong.
TEST(QuorelStandaloneTargetFaults, ResumedRunKeepsTheSourceDatabase) {
    auto source = startServer();
    auto target = startServer();
    ASSERT_TRUE(source && target);
    RespClient sc(source->addr());
    sc.call({"SELECT", "2"});
    sc.call({"SET", "before", "1"});
    auto tool = std::make_unique<Tool>(source->addr(), target->addr(), kPsync);
    ASSERT_TRUE(tool->proc->waitFor("sync rdb done", 1, 30s)) << tool->proc->log();
    sc.call({"INCR", "n"});
    RespClient tc(target->addr());
    tc.call({"SELECT", "2"});
    ASSERT_TRUE(eventually([&] { return tc.call({"GET", "n"}).str == "1"; }, 10s));
    ::kill(tool->proc->pid(), SIGKILL);
    tool->proc->stop();
    sc.call({"INCR", "n"});
    sc.call({"SET", "after", "2"});
    tool = std::make_unique<Tool>(source->addr(), target->addr(), kPsync);
    ASSERT_TRUE(tool->proc->waitFor("no full copy needed", 1, 30s)) << tool->proc->log();
    EXPECT_TRUE(eventually(
        [&] {
            return tc.call({"GET", "after"}).str == "2";
        },
        10s))
        << tool->proc->log();
    EXPECT_EQ(tc.call({"GET", "n"}).str, "2");
    RespClient t0(target->addr());
    EXPECT_EQ(t0.call({"EXISTS", "n", "after"}).integer, 0) << "nothing in database 0";
    expectDrainedAndEqual(*tool, source->addr(), target->addr());
}

// A command the target refuses when its transaction runs (here a list command on the target's
// own string) is named in the log and counted; the rest of the transaction takes effect.
TEST(QuorelStandaloneTargetFaults, RefusalInsideABatchNamesItsCommand) {
    auto source = startServer();
    auto target = startServer();
    ASSERT_TRUE(source && target);
    RespClient sc(source->addr());
    sc.call({"SET", "seed", "1"});
    Tool tool(source->addr(), target->addr(), kPsync);
    ASSERT_TRUE(tool.proc->waitFor("sync rdb done", 1, 30s)) << tool.proc->log();
    RespClient tc(target->addr());
    tc.call({"SET", "l", "the target's own string"});
    sc.call({"MULTI"});
    sc.call({"SET", "a", "1"});
    sc.call({"RPUSH", "l", "x"});
    sc.call({"SET", "b", "2"});
    sc.call({"EXEC"});
    ASSERT_TRUE(tool.proc->waitFor("apply RPUSH failed: WRONGTYPE", 1, 10s)) << tool.proc->log();
    EXPECT_EQ(tc.call({"GET", "a"}).str, "1");
    EXPECT_EQ(tc.call({"GET", "b"}).str, "2");
    EXPECT_EQ(statNumber(tool.stats(), "commands_failed"), 1) << tool.stats();
    EXPECT_EQ(statNumber(tool.stats(), "commands_applied"), 2) << tool.stats();
}

// A newer source's stream, all of it in one of the tool's transactions: fifty INCR, fifty
// RPUSH, then a command the target lacks and one it has in another form. The one it lacks is
// left out alone and counted, the other rewritten, and only what the target applied counts as
// applied.
TEST(QuorelStandaloneTargetFaults, CommandTheTargetLacksTakesNothingWithIt) {
    std::string stream;
    for (int i = 0; i < 50; ++i) stream += encodeCommand({"INCR", "ctr"});
    for (int i = 0; i < 50; ++i) stream += encodeCommand({"RPUSH", "list", std::to_string(i)});
    stream += encodeCommand({"VADD", "vec", "VALUES", "1", "0.5", "e"});
    stream += encodeCommand({"HSETEX", "h", "PXAT", "1900000000000", "FIELDS", "1", "f", "v"});
    const std::string empty = std::string("REDIS0009\xff", 10) + std::string(8, '\0');
    const std::string bytes =
        std::string("$").append(std::to_string(empty.size())).append("\r\n").append(empty) + stream;
    RespPeer source([&](const RespPeer::Command& cmd, size_t) -> RespPeer::Answer {
        if (cmd.at(0) == "SYNC") return {bytes};
        if (cmd.at(0) == "PING") return {"+PONG\r\n"};
        if (cmd.at(0) == "REPLCONF" && cmd.at(1) == "ACK") return {};
        return {"+OK\r\n"};
    });
    auto target = startServer();
    ASSERT_TRUE(target);
    Tool tool(source.addr(), target->addr());
    RespClient tc(target->addr());
    ASSERT_TRUE(eventually(
        [&] {
            return tc.call({"EXISTS", "h"}).integer == 1;
        },
        30s))
        << tool.proc->log();
    EXPECT_EQ(tc.call({"GET", "ctr"}).str, "50");
    EXPECT_EQ(tc.call({"LLEN", "list"}).integer, 50);
    EXPECT_EQ(tc.call({"HGET", "h", "f"}).str, "v");
    ASSERT_TRUE(
        eventually([&] { return statNumber(tool.stats(), "commands_applied") == 101; }, 10s))
        << tool.stats();
    EXPECT_EQ(statNumber(tool.stats(), "commands_failed"), 1) << tool.stats();
    EXPECT_EQ(statNumber(tool.stats(), "commands_unsupported"), 1) << tool.stats();
    EXPECT_EQ(statNumber(tool.stats(), "commands_rewritten"), 1) << tool.stats();
    EXPECT_EQ(statNumber(tool.stats(), "hash_field_ttls_dropped"), 1) << tool.stats();
    EXPECT_NE(tool.proc->log().find("difference declared: key \"vec\": VADD not applied"),
              std::string::npos)
        << tool.proc->log();
}

// A second run of the same copy, started while the first still writes (a frozen run that comes
// back, a second host): the later one wins, the earlier one stops writing at once and ends with
// one line; nothing is applied twice.
TEST(QuorelStandaloneTargetFaults, SecondRunTakesOver) {
    auto source = startServer({"--repl-ping-replica-period", "1"});
    auto target = startTarget();
    ASSERT_TRUE(source && target);
    WriteLoad load({source->addr()}, "s");
    auto first = std::make_unique<Tool>(source->addr(), target->addr(), kPsync);
    ASSERT_TRUE(first->proc->waitFor("sync rdb done", 1, 60s)) << first->proc->log();
    ASSERT_TRUE(load.advance(300));
    Tool second(source->addr(), target->addr(), kPsync);
    EXPECT_EQ(first->proc->waitExit(30s), 1) << first->proc->log();
    EXPECT_NE(first->proc->log().find("another run of this copy"), std::string::npos)
        << first->proc->log();
    ASSERT_TRUE(second.proc->waitFor("no full copy needed", 1, 30s)) << second.proc->log();
    ASSERT_TRUE(load.advance(300));
    load.stop();
    expectDrainedAndEqual(second, source->addr(), target->addr());
    expectCountersEqual(source->addr(), target->addr());
    EXPECT_EQ(RespClient(source->addr()).call({"GET", "{s}:counter"}).str,
              std::to_string(load.incrs()));
}
