#include "target/target_format.h"

#include <gtest/gtest.h>

#include <string>

#include "support/redis.h"
#include "support/resp_peer.h"

// The target's format and limits as it reports them; a CONFIG answer naming another parameter
// is not taken for the one asked (a proxy, or a peer answering any CONFIG the same way), and
// the defaults stand.
TEST(QuorelTargetFormat, ReleaseAndLimits) {
    std::string why;
    RedisServer::Options o;
    o.extra = {"--proto-max-bulk-len", "2mb", "--client-query-buffer-limit", "4mb"};
    auto server = RedisServer::start(o, &why);
    ASSERT_TRUE(server) << why;
    auto f = readTargetFormat(server->addr(), {}, 10);
    ASSERT_TRUE(f.ok()) << f.err.msg;
    EXPECT_EQ(f.value.rdbVersion, 10);
    EXPECT_EQ(f.value.maxBulkBytes, 2u << 20);
    EXPECT_EQ(f.value.maxQueryBytes, 4u << 20);

    RespPeer peer([](const RespPeer::Command& cmd, size_t) -> RespPeer::Answer {
        if (cmd.at(0) == "INFO") return {"$22\r\nredis_version:7.0.15\r\n\r\n"};
        if (cmd.at(0) == "CONFIG") return {"*2\r\n$9\r\ndatabases\r\n$2\r\n16\r\n"};
        return {"+OK\r\n"};
    });
    auto d = readTargetFormat(peer.addr(), {}, 10);
    ASSERT_TRUE(d.ok()) << d.err.msg;
    EXPECT_EQ(d.value.rdbVersion, 10);
    EXPECT_EQ(d.value.maxBulkBytes, 512u << 20);
    EXPECT_EQ(d.value.maxQueryBytes, 1u << 30);
}
