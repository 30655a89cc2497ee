// End to end: `quorel cleanup` on a standalone target two sources were copied into: refused
// while their copies run, one source's keys at a time with --from, and only names of the tool's
// exact shapes, a checkpoint's only when it holds what the tool writes there.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "keys/own_keys.h"
#include "support/proc.h"
#include "support/redis.h"
#include "support/resp_client.h"
#include "support/tool.h"

namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

std::unique_ptr<RedisServer> startServer() {
    std::string why;
    RedisServer::Options o;
    o.extra = {"--repl-diskless-sync-delay", "0"};
    auto s = RedisServer::start(o, &why);
    EXPECT_TRUE(s) << why;
    return s;
}

ProcResult cleanup(const Args& words) {
    Args argv = {QUOREL_BIN, "cleanup"};
    argv.insert(argv.end(), words.begin(), words.end());
    ProcResult r = runProcess(argv, "", {}, 60);
    r.err = stripStamps(r.err);
    return r;
}

bool exists(RespClient& c, const std::string& key) {
    return c.call({"EXISTS", key}).integer == 1;
}

}  // namespace

TEST(QuorelCleanup, RemovesTheToolsOwnKeysOnly) {
    auto one = startServer(), two = startServer(), target = startServer();
    ASSERT_TRUE(one && two && target);
    RespClient(one->addr()).call({"SET", "from:one", "1"});
    RespClient(two->addr()).call({"SET", "from:two", "2"});
    RespClient t(target->addr());
    // What a killed rebuild leaves in the database it was building in, and keys of the users'
    // that look like the tool's.
    t.call({"SELECT", "3"});
    t.call({"RPUSH", temporaryKey("big:list"), "a"});
    t.call({"SELECT", "0"});
    const std::vector<std::string> users = {std::string(kOwnKeyPrefix) + "user-data",
                                            checkpointKey("10.9.9.9:1"),
                                            std::string(kTemporaryPrefix) + "{1}:not-its-slot"};
    for (const std::string& k : users) t.call({"SET", k, "user"});
    // What the copies of a cluster's shards share: goes only with the last copy.
    t.call({"RPUSH", kDivergencesKey, "10.9.9.9:1 SWAPDB 0 1"});

    auto copyOne = std::make_unique<Tool>(one->addr(), target->addr());
    auto copyTwo = std::make_unique<Tool>(two->addr(), target->addr());
    for (Tool* c : {copyOne.get(), copyTwo.get()})
        ASSERT_TRUE(c->proc->waitFor("sync rdb done", 1, 60s)) << c->proc->log();

    ProcResult r = cleanup({"--target=" + target->addr()});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("quorel-copy-" + one->addr() + "-"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("quorel-copy-" + two->addr() + "-"), std::string::npos) << r.err;
    EXPECT_TRUE(exists(t, checkpointKey(one->addr())));

    // One source's copy stopped: its keys go, the other's stay, and so do the temporary keys,
    // which the running copy may be building.
    copyOne.reset();
    r = cleanup({"--target=" + target->addr(), "--from=" + one->addr()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("removed 1 of the tool's keys from " + target->addr() +
                         ": 1 checkpoint keys of 1 source(s), 0 temporary keys, 0 shared keys; "
                         "temporary and shared keys kept, since copies of other sources are "
                         "connected"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(exists(t, checkpointKey(one->addr())));
    EXPECT_TRUE(exists(t, checkpointKey(two->addr())));
    EXPECT_EQ(cleanup({"--target=" + target->addr(), "--from=" + two->addr()}).status, 1);

    EXPECT_TRUE(exists(t, kDivergencesKey));

    copyTwo.reset();
    r = cleanup({"--target=" + target->addr()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("removed 3 of the tool's keys from " + target->addr() +
                         ": 1 checkpoint keys of 1 source(s), 1 temporary keys, 1 shared keys; "
                         "kept 1 keys named as checkpoints that hold something else"),
              std::string::npos)
        << r.err;
    for (const std::string& k : users) EXPECT_TRUE(exists(t, k)) << k;
    EXPECT_EQ(t.call({"DBSIZE"}).integer, 2 + static_cast<int64_t>(users.size()));
    t.call({"SELECT", "3"});
    EXPECT_EQ(t.call({"DBSIZE"}).integer, 0);

    r = cleanup({"--target=" + target->addr()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("removed 0 of the tool's keys"), std::string::npos) << r.err;
}

// A target that cannot be reached, and the words cleanup does not take.
TEST(QuorelCleanup, Failures) {
    ProcResult r = cleanup({"--target=127.0.0.1:" + std::to_string(freePort())});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err.rfind("quorel cleanup: ", 0), 0u) << r.err;
    EXPECT_EQ(cleanup({}).status, 2);
    EXPECT_EQ(cleanup({"--target=127.0.0.1:1", "--rewrite"}).status, 2);
}
