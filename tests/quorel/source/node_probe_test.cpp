// What the tool asks another master of a moving source: whether keys are still there (a
// redirect says they are not), how many keys of a slot it holds, and its offset, which a copy's
// position is compared with across a promotion.

#include "source/node_probe.h"

#include <gtest/gtest.h>

#include "support/redis.h"
#include "support/resp_client.h"
#include "wire/hash_slot.h"

namespace {

const std::string kOld(40, 'a');
const std::string kNew(40, 'b');

std::string nodeIdOf(const RedisServer& s) {
    return RespClient(s.addr()).call({"CLUSTER", "MYID"}).str;
}

}  // namespace

TEST(QuorelNodeProbe, OffsetAcrossAPromotion) {
    auto promoted = parseNodeOffset("master_replid:" + kNew + "\r\nmaster_replid2:" + kOld +
                                    "\r\nmaster_repl_offset:500\r\nsecond_repl_offset:301\r\n");
    ASSERT_TRUE(promoted.ok()) << promoted.err.msg;
    struct Case {
        std::string id;
        int64_t at;
        bool passed;
    } cases[] = {
        {kNew, 500, true},
        {kNew, 499, false},
        {kOld, 500, true},
        {kOld, 300, false},
        {std::string(40, 'c'), 900, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(promoted.value.passedBy(c.id, c.at), c.passed) << c.id[0] << " " << c.at;
    // A node never promoted lists a replid2 of zeros, which no copy stands in.
    auto plain =
        parseNodeOffset("master_replid:" + kNew + "\r\nmaster_replid2:" + std::string(40, '0') +
                        "\r\nmaster_repl_offset:7\r\nsecond_repl_offset:-1\r\n");
    ASSERT_TRUE(plain.ok());
    EXPECT_FALSE(plain.value.passedBy(std::string(40, '0'), 7));
    EXPECT_FALSE(parseNodeOffset("master_repl_offset:7\r\n").ok());
    EXPECT_FALSE(parseNodeOffset("master_replid:" + kNew + "\r\nmaster_repl_offset:x\r\n").ok());
}

// A slot on its way out: a key still there counts, a key moved already answers ASK, a slot gone
// for good answers MOVED; both mean the node holds no such key.
TEST(QuorelNodeProbe, KeysOfAMovingSlot) {
    std::string why;
    auto c = RedisCluster::start(3, 0, &why);
    ASSERT_TRUE(c) << why;
    const int slot = keyHashSlot("{m}:stays");
    // The cluster is made with the slots in thirds, in the nodes' order.
    const size_t third = static_cast<size_t>(slot < 5461 ? 0 : slot < 10923 ? 1 : 2);
    RedisServer& giver = *c->nodes[third];
    RedisServer& taker = *c->nodes[(third + 1) % 3];
    ASSERT_EQ(
        RespClient(giver.addr()).call({"CLUSTER", "COUNTKEYSINSLOT", std::to_string(slot)}).integer,
        0);
    RespClient g(giver.addr());
    ASSERT_FALSE(g.call({"SET", "{m}:stays", "1"}).isError());
    ASSERT_FALSE(g.call({"SET", "{m}:moves", "1"}).isError());
    ASSERT_FALSE(
        RespClient(taker.addr())
            .call({"CLUSTER", "SETSLOT", std::to_string(slot), "IMPORTING", nodeIdOf(giver)})
            .isError());
    ASSERT_FALSE(g.call({"CLUSTER", "SETSLOT", std::to_string(slot), "MIGRATING", nodeIdOf(taker)})
                     .isError());
    const std::string port = std::to_string(taker.port());
    ASSERT_FALSE(g.call({"MIGRATE", "127.0.0.1", port, "{m}:moves", "0", "5000"}).isError());

    NodeProbe probe(giver.addr(), {});
    auto both = probe.keys(slot, {"{m}:stays", "{m}:moves"});
    ASSERT_TRUE(both.ok()) << both.err.msg;
    EXPECT_TRUE(both.value.anyPresent);
    EXPECT_EQ(both.value.slotKeys, 1);
    auto moved = probe.keys(slot, {"{m}:moves"});
    ASSERT_TRUE(moved.ok()) << moved.err.msg;
    EXPECT_FALSE(moved.value.anyPresent);

    ASSERT_FALSE(g.call({"MIGRATE", "127.0.0.1", port, "{m}:stays", "0", "5000"}).isError());
    for (const auto& n : c->nodes)
        ASSERT_FALSE(
            RespClient(n->addr())
                .call({"CLUSTER", "SETSLOT", std::to_string(slot), "NODE", nodeIdOf(taker)})
                .isError());
    auto gone = probe.keys(slot, {"{m}:stays"});
    ASSERT_TRUE(gone.ok()) << gone.err.msg;
    EXPECT_FALSE(gone.value.anyPresent);
    EXPECT_EQ(gone.value.slotKeys, 0);

    auto shard = NodeProbe(taker.addr(), {}).shard();
    ASSERT_TRUE(shard.ok()) << shard.err.msg;
    EXPECT_TRUE(shard.value.first.slots[static_cast<size_t>(slot)]);
    EXPECT_EQ(shard.value.first.masterId, nodeIdOf(taker));
    EXPECT_FALSE(NodeProbe("127.0.0.1:1", {}).keys(slot, {"k"}).ok());
}
