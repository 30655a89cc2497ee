// A CLUSTER NODES answer as the tool reads it for slot moves: each shard's slots, the slots a
// master lists as on their way out or in, and what is refused.

#include "source/cluster_nodes.h"

#include <gtest/gtest.h>

namespace {

const std::string kMoving =
    "m1 127.0.0.1:7000@17000 myself,master - 0 0 1 connected 0-5460 [5461-<-m2] [100->-m3]\n"
    "m2 127.0.0.1:7001@17001 master - 0 0 2 connected 5461-10922\n"
    "m3 :7002@17002 master - 0 0 3 connected 10923-16383\n"
    "r1 127.0.0.1:7003@17003,host-a slave m1 0 0 1 connected\n";

}  // namespace

TEST(QuorelClusterNodes, SlotsOnTheMove) {
    auto m = shardMoves(kMoving, "127.0.0.1:7000");
    ASSERT_TRUE(m.ok()) << m.err.msg;
    EXPECT_EQ(m.value.masterId, "m1");
    // A slot on its way out still belongs to its old owner; one on its way in does not yet.
    EXPECT_TRUE(m.value.slots[100]);
    EXPECT_TRUE(m.value.slots[5460]);
    EXPECT_FALSE(m.value.slots[5461]);
    EXPECT_EQ(m.value.migrating, (std::map<int, std::string>{{100, "m3"}}));
    EXPECT_EQ(m.value.importing, (std::map<int, std::string>{{5461, "m2"}}));
    EXPECT_EQ(m.value.addrOf.at("m3"), "127.0.0.1:7002");
    EXPECT_EQ(m.value.addrOf.at("r1"), "127.0.0.1:7003");

    // Asked of a replica, the shard is its master's; the master's moves are listed on the
    // master's own line only.
    std::string asReplica = kMoving;
    asReplica.replace(asReplica.find("myself,master"), 13, "master");
    asReplica.replace(asReplica.find("slave m1"), 5, "myself,slave");
    auto r = shardMoves(asReplica, "127.0.0.1:7003");
    ASSERT_TRUE(r.ok()) << r.err.msg;
    EXPECT_EQ(r.value.masterId, "m1");
    EXPECT_TRUE(r.value.slots[0]);
    EXPECT_EQ(r.value.importing.size(), 1u);
}

TEST(QuorelClusterNodes, RefusesMalformedLines) {
    const char* kBad[] = {
        "m1 127.0.0.1:7000@17000 myself,master - 0 0 1 connected [5461->-]\n",
        "m1 127.0.0.1:7000@17000 myself,master - 0 0 1 connected [16384-<-m2]\n",
        "m1 127.0.0.1:7000@17000 myself,master - 0 0 1 connected [12-m2]\n",
        "m1 127.0.0.1:7000@17000 myself,master - 0 0 1 connected [12->-m2\n",
        "m1 127.0.0.1:7000@17000 myself,master - 0 0 1 connected 9-3\n",
        "m1 127.0.0.1:7000@17000 myself,master\n",
    };
    for (const char* text : kBad) EXPECT_FALSE(parseClusterNodes(text, "x:1").ok()) << text;
    EXPECT_FALSE(shardMoves("m1 127.0.0.1:7000@17000 master - 0 0 1 connected\n", "x:1").ok());
}
