// A cluster target taken on again after what a real cluster does under a copy: a master that
// comes back having lost a tail of what it acknowledged, a master stopped or killed and its
// replica promoted, a cluster down when the copy starts, and a second run of the same copy.
// Each under a load of commands that are wrong when applied twice or not at all, checked by
// the counters against the source and the load's own tally.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/aof_tail.h"
#include "support/cluster_load.h"
#include "support/resp_client.h"

namespace {

using namespace std::chrono_literals;

std::unique_ptr<RedisCluster> startCluster(int replicas, std::vector<std::string> extra = {}) {
    std::string why;
    extra.insert(extra.end(), {"--cluster-node-timeout", "2000"});
    auto c = RedisCluster::start(3, replicas, &why, extra);
    EXPECT_TRUE(c) << why;
    return c;
}

RedisServer* nodeAt(RedisCluster& c, const std::string& addr) {
    for (auto& n : c.nodes)
        if (n->addr() == addr) return n.get();
    return nullptr;
}

// The node other than old that serves key's slot as a master, asked of a node other than old
// (which may not answer); empty while there is none.
std::string newOwner(const RedisCluster& c, const std::string& key, const std::string& old) {
    for (const auto& n : c.nodes) {
        if (n->addr() == old) continue;
        Reply r = RespClient(n->addr()).call({"CLUSTER", "SLOTS"});
        const int64_t slot = keyHashSlot(key);
        for (const Reply& range : r.elements) {
            if (slot < range.elements.at(0).integer || slot > range.elements.at(1).integer)
                continue;
            std::string owner = range.elements.at(2).elements.at(0).str + ":" +
                                std::to_string(range.elements.at(2).elements.at(1).integer);
            return owner == old ? "" : owner;
        }
        return "";
    }
    return "";
}

}  // namespace

// A master killed after acknowledging what the tool sent, restarted from an append-only file
// whose tail is gone (as appendfsync everysec leaves it after a host crash): its checkpoints
// went back with its data, so the copy goes on from there and nothing it lost is missing.
TEST(QuorelClusterRecovery, MasterBackWithoutATailOfItsWrites) {
    auto source = startServer({"--repl-ping-replica-period", "1"});
    auto target = startCluster(0, {"--appendonly", "yes", "--appendfsync", "always"});
    ASSERT_TRUE(source && target);
    ClusterLoad load(*source);
    Tool tool(source->addr(), target->seedAddr(), {"--psync", "--target-timeout=5"});
    ASSERT_TRUE(tool.proc->waitFor("sync rdb done", 1, 60s)) << tool.proc->log();
    ASSERT_TRUE(load.advance(300));
    ASSERT_TRUE(load.hold());
    // Everything the source wrote is on the target before the tail goes.
    ASSERT_TRUE(eventually([&] { return caughtUpWith(tool, *source); }, 30s)) << tool.stats();
    RedisServer& victim = *nodeAt(*target, ownerOf(*target, "{a}:counter"));
    ::kill(victim.pid(), SIGKILL);
    victim.stop();
    auto cut = cutAofTail(victim.dir(), 20, AofTail::Transactions);
    ASSERT_TRUE(cut.ok()) << cut.err.msg;
    ASSERT_EQ(cut.value.transactions, 20u);
    std::string why;
    ASSERT_TRUE(victim.restart(&why)) << why;
    load.resume();
    ASSERT_TRUE(load.advance(200));
    load.stop();
    expectCaughtUpAndEqual(tool, *source, *target, &load);
    EXPECT_GE(statNumber(tool.stats(), "target_masters_lost"), 1) << tool.proc->log();
    EXPECT_TRUE(tool.proc->running()) << tool.proc->log();
}

// A master stopped (SIGSTOP) is failed over by the cluster in a few seconds: the tool asks the
// other nodes while it waits and follows the promoted replica then, long before its time-out.
// A master killed outright is followed the same way. The old master, back as a replica, may
// apply what it had read before it stopped: the cluster throws that away.
TEST(QuorelClusterRecovery, FailoverOfAStoppedOrKilledMaster) {
    for (int sig : {SIGSTOP, SIGKILL}) {
        SCOPED_TRACE(sig == SIGSTOP ? "stopped" : "killed");
        auto source = startServer({"--repl-ping-replica-period", "1"});
        auto target = startCluster(1);
        ASSERT_TRUE(source && target);
        ClusterLoad load(*source);
        Tool tool(source->addr(), target->seedAddr(), {"--psync", "--target-timeout=120"});
        ASSERT_TRUE(tool.proc->waitFor("sync rdb done", 1, 60s)) << tool.proc->log();
        ASSERT_TRUE(load.advance(300));
        const std::string old = ownerOf(*target, "{b}:counter");
        RedisServer& victim = *nodeAt(*target, old);
        ASSERT_EQ(::kill(victim.pid(), sig), 0);
        ASSERT_TRUE(
            eventually([&] { return !newOwner(*target, "{b}:counter", old).empty(); }, 30s));
        // Followed once the cluster has promoted the replica: well inside the time-out.
        EXPECT_TRUE(tool.proc->waitFor("masters again", 1, 30s)) << tool.proc->log();
        if (sig == SIGSTOP) {
            EXPECT_NE(tool.proc->log().find("is now served by"), std::string::npos);
        }
        ASSERT_TRUE(load.advance(300));
        if (sig == SIGSTOP) {
            ASSERT_EQ(::kill(victim.pid(), SIGCONT), 0);
        } else {
            victim.stop();
        }
        load.stop();
        expectCaughtUpAndEqual(tool, *source, *target, &load);
        EXPECT_TRUE(tool.proc->running()) << tool.proc->log();
    }
}

// A cluster that is down when the copy starts (a master missing, a failover under way) is
// waited for within --retry-for; the copy then goes as it would have.
TEST(QuorelClusterRecovery, ClusterDownAtStart) {
    auto source = startServer();
    auto target = startCluster(0);
    ASSERT_TRUE(source && target);
    RespClient(source->addr()).call({"SET", "before", "1"});
    RedisServer& down = *target->nodes[2];
    down.stop();
    ASSERT_TRUE(eventually(
        [&] {
            return RespClient(target->seedAddr())
                       .call({"CLUSTER", "INFO"})
                       .str.find("cluster_state:fail") != std::string::npos;
        },
        30s));
    Tool tool(source->addr(), target->seedAddr());
    EXPECT_TRUE(tool.proc->waitFor("is not usable yet", 1, 30s)) << tool.proc->log();
    std::string why;
    ASSERT_TRUE(down.restart(&why)) << why;
    ASSERT_TRUE(tool.proc->waitFor("sync rdb done", 1, 60s)) << tool.proc->log();
    RespClient(source->addr()).call({"SET", "after", "2"});
    expectDrainedAndEqual(tool, source->addr(), target->seedAddr());
}

// A second run of the same copy, started while the first still writes (a frozen run that
// comes back, a second host): the later one wins, the earlier one stops writing at once and
// ends with one line; nothing is applied twice.
TEST(QuorelClusterRecovery, SecondRunTakesOver) {
    auto source = startServer({"--repl-ping-replica-period", "1"});
    auto target = startCluster(0);
    ASSERT_TRUE(source && target);
    ClusterLoad load(*source);
    auto first = std::make_unique<Tool>(source->addr(), target->seedAddr(), kPsync);
    ASSERT_TRUE(first->proc->waitFor("sync rdb done", 1, 60s)) << first->proc->log();
    ASSERT_TRUE(load.advance(300));
    Tool second(source->addr(), target->seedAddr(), kPsync);
    EXPECT_EQ(first->proc->waitExit(30s), 1) << first->proc->log();
    EXPECT_NE(first->proc->log().find("another run of this copy"), std::string::npos)
        << first->proc->log();
    ASSERT_TRUE(second.proc->waitFor("no full copy needed", 1, 30s)) << second.proc->log();
    ASSERT_TRUE(load.advance(300));
    load.stop();
    expectCaughtUpAndEqual(second, *source, *target, &load);
}
