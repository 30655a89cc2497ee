// A Redis 8 vector set compared by what it holds: two servers that added the same elements in
// another order link them apart and dump other bytes, yet hold the same set; an element more,
// or another vector, is a difference.

#include "verify/vector_set.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/redis.h"
#include "support/resp_client.h"
#include "verify/value_compare.h"

namespace {

using Args = std::vector<std::string>;

std::string dumped(RedisServer& s, const std::vector<Args>& commands) {
    RespClient c(s.addr());
    for (const Args& a : commands) EXPECT_FALSE(c.call(a).isError()) << a[0];
    return c.call({"DUMP", "v"}).str;
}

}  // namespace

TEST(QuorelVectorSet, ComparedByContent) {
    const std::string binary = newerRedisServer("8.0");
    if (binary.empty()) GTEST_SKIP() << "no Redis 8.0 built (../shared/redis-src/build.sh)";
    std::string why;
    RedisServer::Options o;
    o.binary = binary;
    std::vector<std::unique_ptr<RedisServer>> servers;
    for (int i = 0; i < 4; ++i) {
        servers.push_back(RedisServer::start(o, &why));
        ASSERT_TRUE(servers.back()) << why;
    }
    std::vector<Args> adds;
    for (int i = 0; i < 40; ++i)
        adds.push_back({"VADD", "v", "VALUES", "3", std::to_string(i), std::to_string(i % 7), "1",
                        std::string("e") + std::to_string(i), "SETATTR",
                        std::string("{\"n\":") + std::to_string(i) + "}"});
    std::vector<Args> reversed(adds.rbegin(), adds.rend());
    std::vector<Args> more = adds;
    more.push_back({"VADD", "v", "VALUES", "3", "9", "9", "9", "extra"});
    std::vector<Args> moved = adds;
    moved.push_back({"VADD", "v", "VALUES", "3", "5", "5", "5", "e3"});

    const std::string a = dumped(*servers[0], adds);
    const std::string b = dumped(*servers[1], reversed);
    ASSERT_NE(a, b) << "the same elements added in another order dump the same bytes";
    EXPECT_FALSE(compareValues(a, b, 0)) << compareValues(a, b, 0)->reason;

    auto extra = compareValues(a, dumped(*servers[2], more), 0);
    ASSERT_TRUE(extra);
    EXPECT_EQ(extra->reason, "vector set element \"extra\" only on target");
    auto other = compareValues(a, dumped(*servers[3], moved), 0);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->reason, "vector set element \"e3\" differs");
}

TEST(QuorelVectorSet, BrokenBytesAreAnError) {
    // A type ID, then a string where the dimension (an unsigned number) belongs.
    std::string raw = std::string("\x05", 1) + "\x05\x01x";
    EXPECT_FALSE(readVectorSet(raw).ok());
    EXPECT_FALSE(readVectorSet("").ok());
}
