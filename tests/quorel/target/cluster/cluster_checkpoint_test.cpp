// The checkpoints the tool keeps in every hash slot of a cluster target: the slot table, what a
// new run makes of the checkpoints it finds, and end to end, the built tool killed and run
// again, or cut from a master, under a write load whose commands are wrong when applied twice.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <limits>
#include <random>

#include "escape.h"
#include "keys/own_keys.h"
#include "support/cluster_load.h"
#include "support/fault_proxy.h"
#include "support/sync_load.h"
#include "target/checkpoint.h"
#include "target/cluster/cluster_checkpoint.h"
#include "target/cluster/cluster_resume.h"
#include "wire/hash_slot.h"

namespace {

const std::string kId = "8b2d6f1e0c9a7b3d5e4f2a1b0c9d8e7f6a5b4c3d";
const std::string kOtherId = "0123456789abcdef0123456789abcdef01234567";

}  // namespace

TEST(QuorelClusterCheckpoint, EveryKeyLivesInItsSlot) {
    for (int slot = 0; slot < 16384; ++slot) {
        std::string key = slotCheckpointKey("10.0.0.1:6379", slot);
        ASSERT_EQ(keyHashSlot(key), slot) << printable(key);
        ASSERT_EQ(parseOwnKeyName(key).kind, OwnKeyName::Kind::SlotCheckpoint);
    }
    EXPECT_NE(slotCheckpointKey("a:1", 7), slotCheckpointKey("b:1", 7));
}

// Killed in the middle of the snapshot, the next run copies again with REPLACE; killed at
// random moments of the stream, each run has the source continue from the lowest slot's
// checkpoint and passes over what each slot holds already.
TEST(QuorelClusterCheckpointFaults, ToolKilledAndRunAgain) {
    auto source = startServer();
    auto target = startCluster();
    ASSERT_TRUE(source && target);
    std::string why;
    auto proxy = FaultProxy::start(source->addr(), &why);
    ASSERT_TRUE(proxy) << why;
    preload(source->addr(), "p", 20000, 200);
    ClusterLoad load(*source);
    ASSERT_TRUE(load.advance(100));
    SyncCounters initial = countersOf(source->addr());

    proxy->trickle(64 * 1024, 10ms);
    auto tool = std::make_unique<Tool>(proxy->addr(), target->seedAddr(), kPsync);
    ASSERT_TRUE(eventually([&] { return statNumber(tool->stats(), "keys_restored") > 100; }, 30s))
        << tool->proc->log();
    ASSERT_EQ(linesWith(tool->proc->log(), "sync rdb done"), 0u);
    ::kill(tool->proc->pid(), SIGKILL);
    tool->proc->stop();
    proxy->resume();
    tool = std::make_unique<Tool>(proxy->addr(), target->seedAddr(), kPsync);
    ASSERT_TRUE(tool->proc->waitFor("copying again with REPLACE", 1, 30s)) << tool->proc->log();
    ASSERT_TRUE(tool->proc->waitFor("sync rdb done", 1, 60s)) << tool->proc->log();
    EXPECT_EQ(countersOf(source->addr()).full, initial.full + 2);

    std::mt19937 rng(20261217);
    SyncCounters before = countersOf(source->addr());
    const int kills = 15;
    uint64_t passedOver = 0;
    for (int i = 0; i < kills; ++i) {
        ASSERT_TRUE(load.advance(100));
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 1500)(rng)));
        ::kill(tool->proc->pid(), SIGKILL);
        tool->proc->stop();
        tool = std::make_unique<Tool>(proxy->addr(), target->seedAddr(), kPsync);
        ASSERT_TRUE(tool->proc->waitFor("no full copy needed", 1, 30s)) << tool->proc->log();
        EXPECT_EQ(statNumber(tool->stats(), "checkpoint_resumes"), 1) << tool->stats();
        ASSERT_TRUE(load.advance(50));
        passedOver += static_cast<uint64_t>(statNumber(tool->stats(), "commands_skipped_applied"));
    }
    // Each master's floor follows what it has answered, slots without commands too: a later
    // run goes back no further than that.
    const int64_t reached = infoNumber(infoOf(source->addr(), "replication"), "master_repl_offset");
    ASSERT_TRUE(eventually([&] { return lowestSlotCheckpoint(*target, proxy->addr()) >= reached; },
                           60s, 200ms))
        << lowestSlotCheckpoint(*target, proxy->addr()) << " < " << reached << "\n"
        << tool->proc->log();
    ::kill(tool->proc->pid(), SIGKILL);
    tool->proc->stop();
    tool = std::make_unique<Tool>(proxy->addr(), target->seedAddr(), kPsync);
    ASSERT_TRUE(tool->proc->waitFor("no full copy needed", 1, 30s)) << tool->proc->log();
    const std::string& log = tool->proc->log();
    const size_t at = log.find("lowest offset ");
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_GE(std::stoll(log.substr(at + 14)), reached) << log;
    ASSERT_TRUE(load.advance(50));
    load.stop();
    expectCaughtUpAndEqual(*tool, *source, *target, &load);
    SyncCounters after = countersOf(source->addr());
    EXPECT_EQ(after.full, before.full) << tool->proc->log();
    EXPECT_EQ(after.partial, before.partial + kills + 1) << tool->proc->log();
    // Three slots move at different paces: a resumed run meets commands some slot holds.
    EXPECT_GT(passedOver, 0u);
}

// A master's connections cut, or the master stalled past --target-timeout, under the load:
// what it had not answered is sent again unless its slot's checkpoint shows it was applied
// (a stalled master applies what it had read once it runs again), so no INCR counts twice.
TEST(QuorelClusterCheckpointFaults, LostMasterConnection) {
    auto source = startServer({"--repl-ping-replica-period", "1"});
    auto target = startCluster();
    ASSERT_TRUE(source && target);
    ClusterLoad load(*source);
    Tool tool(source->addr(), target->seedAddr(), {"--psync", "--target-timeout=2"});
    ASSERT_TRUE(tool.proc->waitFor("sync rdb done", 1, 60s)) << tool.proc->log();
    for (const std::string& tag : kTags) {
        ASSERT_TRUE(load.advance(200));
        const std::string victim = ownerOf(*target, "{" + tag + "}");
        EXPECT_GT(RespClient(victim).call({"CLIENT", "KILL", "TYPE", "normal"}).integer, 0);
    }
    ASSERT_TRUE(load.advance(200));
    // Stopped until the tool gives the master up, and running again well before the tool's
    // wait for the cluster to settle ends.
    RedisServer& stalled = *target->nodes[1];
    ASSERT_EQ(::kill(stalled.pid(), SIGSTOP), 0);
    const std::string silent = "target " + stalled.addr() + " answered nothing";
    EXPECT_TRUE(tool.proc->waitFor(silent, 1, 30s)) << tool.proc->log();
    ASSERT_EQ(::kill(stalled.pid(), SIGCONT), 0);
    ASSERT_TRUE(load.advance(200));
    load.stop();
    expectCaughtUpAndEqual(tool, *source, *target, &load);
    const std::string stats = tool.stats();
    EXPECT_GE(statNumber(stats, "target_masters_lost"), 4) << stats;
    EXPECT_GT(statNumber(stats, "commands_skipped_applied"), 0) << stats << tool.proc->log();
    EXPECT_TRUE(tool.proc->running()) << tool.proc->log();
}
