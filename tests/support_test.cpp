#include <gtest/gtest.h>

#include "support/proc.h"
#include "support/redis.h"

// The fixture itself: a real cluster comes up healthy and goes away cleanly.
TEST(Support, ClusterComesUpAndStops) {
    std::string why;
    auto c = RedisCluster::start(3, 1, &why);
    ASSERT_TRUE(c) << why;
    std::string nodes = c->clusterNodes();
    EXPECT_EQ(std::count(nodes.begin(), nodes.end(), '\n'), 6) << nodes;
    EXPECT_NE(c->nodes[0]->cli({"cluster", "info"}).find("cluster_state:ok"), std::string::npos);
}

TEST(Support, StripStamps) {
    EXPECT_EQ(stripStamps("2019/03/07 09:05:01 hello\n2019/03/07 09:05:02 x\nplain\n"),
              "hello\nx\nplain\n");
}
