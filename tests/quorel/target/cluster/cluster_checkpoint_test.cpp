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
        ASSERT_TRUE(isInternalKey(key));
    }
    EXPECT_NE(slotCheckpointKey("a:1", 7), slotCheckpointKey("b:1", 7));
}

namespace {

// Tags whose keys lie on different masters of a three-master cluster.
const std::vector<std::string> kTags = {"a", "b", "c"};

class ClusterLoad {
  public:
    explicit ClusterLoad(const RedisServer& source) {
        for (const std::string& t : kTags)
            loads_.push_back(std::make_unique<WriteLoad>(std::vector{source.addr()}, t));
    }
    bool advance(int64_t n) {
        for (auto& l : loads_)
            if (!l->advance(n)) return false;
        return true;
    }
    void stop() {
        for (auto& l : loads_) l->stop();
    }

  private:
    std::vector<std::unique_ptr<WriteLoad>> loads_;
};

std::unique_ptr<RedisCluster> startCluster() {
    std::string why;
    auto c = RedisCluster::start(3, 0, &why);
    EXPECT_TRUE(c) << why;
    return c;
}

std::string ownerOf(const RedisCluster& c, const std::string& key) {
    RespClient seed(c.seedAddr());
    Reply r = seed.call({"CLUSTER", "SLOTS"});
    const int64_t slot = keyHashSlot(key);
    for (const Reply& range : r.elements) {
        if (slot < range.elements.at(0).integer || slot > range.elements.at(1).integer) continue;
        return range.elements.at(2).elements.at(0).str + ":" +
               std::to_string(range.elements.at(2).elements.at(1).integer);
    }
    return c.seedAddr();
}

// The stream offset where a new run would continue from what source's checkpoints hold on the
// target (each slot's own position and the floors that name it); -1 while that is no offset.
int64_t lowestSlotCheckpoint(const RedisCluster& target, const std::string& source) {
    Reply ranges = RespClient(target.seedAddr()).call({"CLUSTER", "SLOTS"});
    ClusterFind found;
    for (const Reply& range : ranges.elements) {
        const Reply& owner = range.elements.at(2);
        RespClient conn(owner.elements.at(0).str + ":" +
                        std::to_string(owner.elements.at(1).integer));
        const int64_t first = range.elements.at(0).integer, last = range.elements.at(1).integer;
        for (int64_t slot = first; slot <= last; ++slot) {
            if (conn.send({"HMGET", slotCheckpointKey(source, static_cast<int>(slot)), "pos",
                           "floor", "state"}))
                return -1;
        }
        for (int64_t slot = first; slot <= last; ++slot) {
            Result<Reply> r = conn.readReply();
            if (!r.ok() || r.value.elements.size() != 3) return -1;
            SlotRecord& rec = found.slots[static_cast<size_t>(slot)];
            const Reply& pos = r.value.elements[0];
            const Reply& floor = r.value.elements[1];
            if (pos.type == Reply::Type::Bulk) rec.pos = parseCheckpoint(pos.str).value;
            if (floor.type == Reply::Type::Bulk) rec.floor = parseFloor(floor.str).value;
            found.any = found.any || rec.pos || rec.floor;
            found.copying = found.copying || r.value.elements[2].type == Reply::Type::Bulk;
        }
    }
    ClusterResume plan = planClusterResume(found, {});
    return plan.kind == ClusterResume::Kind::Continue ? plan.at.offset : -1;
}

// The tool has applied all the source wrote, quorel verify finds the target equal, and every
// counter the load incremented has the source's value: nothing doubled, nothing lost.
void expectCaughtUpAndEqual(Tool& tool, const RedisServer& source, const RedisCluster& target) {
    EXPECT_TRUE(eventually(
        [&] {
            return statNumber(tool.stats(), "repl_offset") ==
                   infoNumber(infoOf(source.addr(), "replication"), "master_repl_offset");
        },
        30s))
        << tool.stats() << "\n"
        << tool.proc->log();
    ProcResult v = runProcess(
        {QUOREL_BIN, "verify", "--from=" + source.addr(), "--target=" + target.seedAddr()}, "", {},
        120);
    EXPECT_EQ(v.status, 0) << v.err << "\n" << tool.proc->log();
    for (const std::string& t : kTags) {
        for (const char* name : {":counter", ":tx"}) {
            std::string key = "{" + t + "}" + name;
            EXPECT_EQ(RespClient(ownerOf(target, key)).call({"GET", key}).str,
                      RespClient(source.addr()).call({"GET", key}).str)
                << key << "\n"
                << tool.proc->log();
        }
    }
}

}  // namespace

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
    const int kills = 3;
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
    expectCaughtUpAndEqual(*tool, *source, *target);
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
    expectCaughtUpAndEqual(tool, *source, *target);
    const std::string stats = tool.stats();
    EXPECT_GE(statNumber(stats, "target_masters_lost"), 4) << stats;
    EXPECT_GT(statNumber(stats, "commands_skipped_applied"), 0) << stats << tool.proc->log();
    EXPECT_TRUE(tool.proc->running()) << tool.proc->log();
}
