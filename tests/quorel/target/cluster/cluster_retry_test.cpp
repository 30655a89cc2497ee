// A target slot in the middle of a move holds up its own commands only: while its keys lie on
// both masters, a command across them is refused (TRYAGAIN) and waits in its slot, in order,
// while every other slot's commands go on; once the move ends they get through.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/cluster_load.h"
#include "support/resp_client.h"

namespace {

using namespace std::chrono_literals;

std::string nodeIdOf(const std::string& addr) {
    return RespClient(addr).call({"CLUSTER", "MYID"}).str;
}

}  // namespace

TEST(QuorelClusterRetry, MovingSlotHoldsUpOnlyItself) {
    auto source = startServer({"--repl-ping-replica-period", "1"});
    auto target = startCluster();
    ASSERT_TRUE(source && target);
    RespClient src(source->addr());
    src.call({"MSET", "{m}a", "0", "{m}b", "0"});
    Tool tool(source->addr(), target->seedAddr(), kPsync);
    ASSERT_TRUE(tool.proc->waitFor("sync rdb done", 1, 60s)) << tool.proc->log();

    // Half of slot {m} on another master: a command naming both of its keys meets TRYAGAIN.
    const std::string from = ownerOf(*target, "{m}a");
    std::string to;
    for (const auto& n : target->nodes)
        if (n->addr() != from) to = n->addr();
    const std::string slot = std::to_string(keyHashSlot("{m}"));
    RespClient fromConn(from), toConn(to);
    ASSERT_EQ(toConn.call({"CLUSTER", "SETSLOT", slot, "IMPORTING", nodeIdOf(from)}).str, "OK");
    ASSERT_EQ(fromConn.call({"CLUSTER", "SETSLOT", slot, "MIGRATING", nodeIdOf(to)}).str, "OK");
    const std::string toPort = to.substr(to.rfind(':') + 1);
    ASSERT_EQ(fromConn.call({"MIGRATE", "127.0.0.1", toPort, "{m}b", "0", "5000"}).str, "OK");

    for (int i = 1; i <= 5; ++i) {
        const std::string n = std::to_string(i);
        src.call({"MSET", "{m}a", n, "{m}b", n});
        src.call({"SET", "other:" + n, n});
    }
    // The other slots' commands arrive while slot {m}'s wait for the move to end.
    auto get = [&](const std::string& key) {
        return RespClient(ownerOf(*target, key)).call({"GET", key}).str;
    };
    EXPECT_TRUE(eventually([&] { return get("other:5") == "5"; }, 20s))
        << tool.stats() << tool.proc->log();
    EXPECT_GT(statNumber(tool.stats(), "target_tryagain"), 0) << tool.stats();
    EXPECT_EQ(RespClient(from).call({"GET", "{m}a"}).str, "0");

    ASSERT_EQ(fromConn.call({"MIGRATE", "127.0.0.1", toPort, "{m}a", "0", "5000"}).str, "OK");
    for (const auto& n : target->nodes)
        RespClient(n->addr()).call({"CLUSTER", "SETSLOT", slot, "NODE", nodeIdOf(to)});
    EXPECT_TRUE(eventually([&] { return get("{m}a") == "5" && get("{m}b") == "5"; }, 20s))
        << tool.stats() << tool.proc->log();
    src.call({"SET", "after", "1"});
    expectDrainedAndEqual(tool, source->addr(), target->seedAddr());
    EXPECT_EQ(statNumber(tool.stats(), "commands_failed"), 0) << tool.proc->log();
}
