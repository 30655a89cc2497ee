// A checkpoint found by the source it belongs to: the names its keys give, the stream places
// its fields hold, which one a source's replication ids pick; and end to end, a run started
// again with --from spelled another way goes on from the checkpoint and loses no write.

#include "target/find_checkpoint.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "escape.h"
#include "keys/own_keys.h"
#include "support/sync_load.h"

namespace {

const std::string kIdA(40, 'a');
const std::string kIdB(40, 'b');

}  // namespace

TEST(QuorelFindCheckpoint, SourceOfAKey) {
    struct Case {
        std::string key;
        std::optional<std::string> source;
    } cases[] = {
        {checkpointKey("127.0.0.1:7000"), "127.0.0.1:7000"},
        {slotCheckpointKey("localhost:7000", 0), "localhost:7000"},
        {slotCheckpointKey("h:1", 16383), "h:1"},
        {std::string(kOwnKeyPrefix) + "ckpt:", std::nullopt},
        {std::string(kOwnKeyPrefix) + "ckpt:{12", std::nullopt},
        {temporaryKey("k"), std::nullopt},
        {"ckpt:127.0.0.1:7000", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(checkpointSourceOf(c.key), c.source) << printable(c.key);
}

TEST(QuorelFindCheckpoint, StreamPlaceOfAValue) {
    struct Case {
        std::string value;
        bool found;
        int64_t offset;
    } cases[] = {
        {kIdA + " 1234 0", true, 1234},
        {kIdA + " 99 3 0-5460,5462", true, 99},  // a floor
        {"snapshot", false, 0},
        {"nonsense", false, 0},
        {kIdA.substr(1) + " 1 0", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        auto at = streamPlaceOf(c.value);
        ASSERT_EQ(at.has_value(), c.found);
        if (!at) continue;
        EXPECT_EQ(at->replId, kIdA);
        EXPECT_EQ(at->offset, c.offset);
    }
}

// The name given wins when the target holds it; else the one whose id is the source's, the
// furthest of them; what no id of the source names is an earlier copy's.
TEST(QuorelFindCheckpoint, WhichOneIsTheSources) {
    const FoundCheckpoint given{"127.0.0.1:7000", kIdA, 10};
    const FoundCheckpoint spelled{"localhost:7000", kIdA, 500};
    const FoundCheckpoint older{"h:7000", kIdA, 20};
    const FoundCheckpoint other{"10.0.0.9:7000", kIdB, 900};
    const FoundCheckpoint copying{"10.0.0.8:7000", "", -1};
    struct Case {
        const char* name;
        std::vector<FoundCheckpoint> found;
        std::vector<std::string> ids;
        std::string source;
        bool adopted;
        size_t others;
    } cases[] = {
        {"under the name given", {spelled, given, other}, {kIdA}, "127.0.0.1:7000", false, 0},
        {"spelled another way", {other, spelled}, {kIdA}, "localhost:7000", true, 1},
        {"by the source's earlier id", {spelled}, {kIdB, kIdA}, "localhost:7000", true, 0},
        {"the furthest of two", {older, spelled, copying}, {kIdA}, "localhost:7000", true, 2},
        {"none is the source's", {other, copying}, {kIdA}, "127.0.0.1:7000", false, 2},
        {"the source's ids unknown", {spelled}, {}, "127.0.0.1:7000", false, 1},
        {"nothing on the target", {}, {kIdA}, "127.0.0.1:7000", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CheckpointChoice got = chooseCheckpoint("127.0.0.1:7000", c.found, c.ids);
        EXPECT_EQ(got.source, c.source);
        EXPECT_EQ(got.adopted, c.adopted);
        EXPECT_EQ(got.others.size(), c.others);
    }
}

// Killed under a write load and started again as --from=localhost:<port>: the run finds the
// checkpoint the first one wrote as 127.0.0.1:<port>, the source continues there, and the
// target ends equal to the source, every INCR counted once. Into a standalone target and a
// cluster.
TEST(QuorelFindCheckpointRerun, FromSpelledAnotherWay) {
    for (bool cluster : {false, true}) {
        SCOPED_TRACE(cluster ? "cluster target" : "standalone target");
        auto source = startServer();
        ASSERT_TRUE(source);
        std::string why;
        std::unique_ptr<RedisServer> standalone;
        std::unique_ptr<RedisCluster> targetCluster;
        if (cluster) {
            targetCluster = RedisCluster::start(3, 0, &why);
            ASSERT_TRUE(targetCluster) << why;
        } else {
            standalone = startServer();
            ASSERT_TRUE(standalone);
        }
        const std::string target = cluster ? targetCluster->seedAddr() : standalone->addr();
        preload(source->addr(), "r", 2000, 20);
        WriteLoad load({source->addr()}, "r");
        {
            Tool first(source->addr(), target, kPsync);
            ASSERT_TRUE(first.proc->waitFor("sync rdb done", 1, 60s)) << first.proc->log();
            ASSERT_TRUE(load.advance(300));
            ::kill(first.proc->pid(), SIGKILL);
        }
        ASSERT_TRUE(load.advance(300));
        const int64_t fullBefore = countersOf(source->addr()).full;
        const std::string spelled = "localhost:" + std::to_string(source->port());
        Tool again(spelled, target, kPsync);
        ASSERT_TRUE(again.proc->waitFor("sync rdb done", 1, 60s)) << again.proc->log();
        ASSERT_TRUE(load.advance(300));
        load.stop();
        expectDrainedAndEqual(again, source->addr(), target);
        const std::string log = again.proc->log();
        EXPECT_EQ(linesWith(log, "written as --from=" + source->addr() +
                                     ": the copy goes on under that name"),
                  1u)
            << log;
        EXPECT_EQ(linesWith(log, "no full copy needed"), 1u) << log;
        EXPECT_EQ(countersOf(source->addr()).full, fullBefore) << log;
        EXPECT_EQ(statNumber(again.stats(), "keys_failed"), 0) << again.stats();
    }
}

// A target that holds another source's copy: said before anything is copied.
TEST(QuorelFindCheckpointRerun, EarlierCopyOfAnotherSource) {
    auto first = startServer();
    auto second = startServer();
    auto target = startServer();
    ASSERT_TRUE(first && second && target);
    RespClient(first->addr()).call({"SET", "a", "1"});
    RespClient(second->addr()).call({"SET", "b", "2"});
    {
        Tool tool(first->addr(), target->addr(), kPsync);
        ASSERT_TRUE(tool.proc->waitFor("sync rdb done", 1, 30s)) << tool.proc->log();
    }
    Tool tool(second->addr(), target->addr(), kPsync);
    ASSERT_TRUE(tool.proc->waitFor("sync rdb done", 1, 30s)) << tool.proc->log();
    const std::string log = stripStamps(tool.proc->log());
    const size_t said = log.find("holds keys of an earlier copy from " + first->addr());
    EXPECT_NE(said, std::string::npos) << log;
    EXPECT_LT(said, log.find("full sync started")) << log;
}
