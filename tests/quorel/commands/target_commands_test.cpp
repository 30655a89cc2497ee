// The commands a target runs, from its own COMMAND answer (real servers of each release that is
// built) or from its release alone.

#include "commands/target_commands.h"

#include <gtest/gtest.h>

#include <string>

#include "support/redis.h"
#include "support/resp_client.h"

namespace {

struct Release {
    const char* name;  // as newerRedisServer() knows it; "" for the system's 7.0
    bool fieldExpiry, hsetex, vectors, msetex;
};

}  // namespace

TEST(QuorelTargetCommands, FromTheServersOwnList) {
    const Release releases[] = {
        {"", false, false, false, false},        {"7.4", true, false, false, false},
        {"8.0", true, true, true, false},        {"valkey-8.1", false, false, false, false},
        {"valkey-9.1", true, true, false, true},
    };
    for (const Release& rel : releases) {
        SCOPED_TRACE(*rel.name ? rel.name : "7.0");
        RedisServer::Options o;
        if (*rel.name) o.binary = newerRedisServer(rel.name);
        if (*rel.name && o.binary.empty()) continue;  // not built here
        std::string why;
        auto server = RedisServer::start(o, &why);
        ASSERT_TRUE(server) << why;
        auto t = TargetCommands::fromCommandReply(RespClient(server->addr()).call({"COMMAND"}));
        ASSERT_TRUE(t.ok()) << t.err.msg;
        EXPECT_GT(t.value.size(), 200u);
        EXPECT_TRUE(t.value.has("HSET"));
        EXPECT_EQ(t.value.hasFieldExpiry(), rel.fieldExpiry);
        EXPECT_EQ(t.value.has("hsetex"), rel.hsetex);
        EXPECT_EQ(t.value.has("vadd"), rel.vectors);
        EXPECT_EQ(t.value.has("msetex"), rel.msetex);
        EXPECT_TRUE(t.value.takes(CommandArgs{"XGROUP", "CREATECONSUMER", "s", "g", "c"}));
        EXPECT_FALSE(t.value.takes(CommandArgs{"XGROUP", "NOSUCH", "s"}));
        EXPECT_FALSE(t.value.takes(CommandArgs{"INCR", "a", "b"}));
        EXPECT_TRUE(t.value.takes(CommandArgs{"incr", "a"}));
    }
}

// A release names the commands it lacks of those a newer source sends; an engine or release
// we do not know lacks none of them.
TEST(QuorelTargetCommands, FromTheReleaseAlone) {
    struct Case {
        const char* engine;
        const char* release;
        bool fieldExpiry, hsetex, vectors, msetex, ifeq;
    } cases[] = {
        {"redis", "7.0.15", false, false, false, false, false},
        {"redis", "7.4.1", true, false, false, false, false},
        {"redis", "8.0.6", true, true, true, false, false},
        {"valkey", "8.0.1", false, false, false, false, false},
        {"valkey", "8.1.1", false, false, false, false, true},
        {"valkey", "9.1.2", true, true, false, true, true},
        {"redis", "", true, true, true, true, true},
        {"keydb", "6.3.4", true, true, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.engine) + " " + c.release);
        TargetCommands t = TargetCommands::fromRelease(c.engine, c.release);
        EXPECT_FALSE(t.listed());
        EXPECT_EQ(t.hasFieldExpiry(), c.fieldExpiry);
        EXPECT_EQ(t.has("HSETEX"), c.hsetex);
        EXPECT_EQ(t.has("vadd"), c.vectors);
        EXPECT_EQ(t.has("msetex"), c.msetex);
        EXPECT_EQ(t.setIfeq(), c.ifeq);
        EXPECT_TRUE(t.has("hset"));
        EXPECT_TRUE(t.takes(CommandArgs{"INCR", "a", "b"}));
    }
}
