#pragma once

// What the cluster target's fault tests share: a write load on keys of three tags that lie on
// different masters, the target's owner of a key, where a new run would continue from the
// target's checkpoints, and the final check that nothing was lost or applied twice.

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "support/sync_load.h"
#include "support/tool.h"
#include "target/checkpoint.h"
#include "target/cluster/cluster_resume.h"
#include "wire/hash_slot.h"

// Tags whose keys lie on different masters of a three-master cluster.
inline const std::vector<std::string> kTags = {"a", "b", "c"};

class ClusterLoad {
  public:
    explicit ClusterLoad(const RedisServer& source) {
        for (const std::string& t : kTags)
            loads_.push_back(std::make_unique<WriteLoad>(std::vector{source.addr()}, t));
    }
    bool advance(int64_t n) {
        for (auto& l : loads_)
            if (!l->advance(n)) return false;
        return true;
    }
    void stop() {
        for (auto& l : loads_) l->stop();
    }
    // Sends nothing more until resume(); true once nothing is in flight.
    bool hold() {
        for (auto& l : loads_)
            if (!l->hold()) return false;
        return true;
    }
    void resume() {
        for (auto& l : loads_) l->resume();
    }
    // The source's counters read what the load had acknowledged.
    void expectTallies(const RedisServer& source) const {
        for (size_t i = 0; i < kTags.size(); ++i) {
            std::string key = "{" + kTags[i] + "}:counter";
            EXPECT_EQ(RespClient(source.addr()).call({"GET", key}).str,
                      std::to_string(loads_[i]->incrs()))
                << key;
        }
    }

  private:
    std::vector<std::unique_ptr<WriteLoad>> loads_;
};

// The tool has taken everything the source wrote and the target has answered all of it.
inline bool caughtUpWith(const Tool& tool, const RedisServer& source) {
    const std::string s = tool.stats();
    return statNumber(s, "lag_bytes") == 0 &&
           statNumber(s, "repl_offset") ==
               infoNumber(infoOf(source.addr(), "replication"), "master_repl_offset");
}

inline std::unique_ptr<RedisCluster> startCluster() {
    std::string why;
    auto c = RedisCluster::start(3, 0, &why);
    EXPECT_TRUE(c) << why;
    return c;
}

// A node of c that answers: the seed may be one a test stopped.
inline std::string liveNode(const RedisCluster& c) {
    for (const auto& n : c.nodes)
        if (n->pid() > 0 && RespConn::open(n->addr(), "node", {{}, 500, 2}).ok()) return n->addr();
    return c.seedAddr();
}

inline std::string ownerOf(const RedisCluster& c, const std::string& key) {
    RespClient seed(liveNode(c));
    Reply r = seed.call({"CLUSTER", "SLOTS"});
    const int64_t slot = keyHashSlot(key);
    for (const Reply& range : r.elements) {
        if (slot < range.elements.at(0).integer || slot > range.elements.at(1).integer) continue;
        return range.elements.at(2).elements.at(0).str + ":" +
               std::to_string(range.elements.at(2).elements.at(1).integer);
    }
    return c.seedAddr();
}

// The stream offset where a new run would continue from what source's checkpoints hold on the
// target (each slot's own position and the floors that name it); -1 while that is no offset.
inline int64_t lowestSlotCheckpoint(const RedisCluster& target, const std::string& source) {
    Reply ranges = RespClient(liveNode(target)).call({"CLUSTER", "SLOTS"});
    ClusterFind found;
    for (const Reply& range : ranges.elements) {
        const Reply& owner = range.elements.at(2);
        RespClient conn(owner.elements.at(0).str + ":" +
                        std::to_string(owner.elements.at(1).integer));
        const int64_t first = range.elements.at(0).integer, last = range.elements.at(1).integer;
        for (int64_t slot = first; slot <= last; ++slot) {
            if (conn.send({"HMGET", slotCheckpointKey(source, static_cast<int>(slot)), "pos",
                           "floor", "state"}))
                return -1;
        }
        for (int64_t slot = first; slot <= last; ++slot) {
            Result<Reply> r = conn.readReply();
            if (!r.ok() || r.value.elements.size() != 3) return -1;
            SlotRecord& rec = found.slots[static_cast<size_t>(slot)];
            const Reply& pos = r.value.elements[0];
            const Reply& floor = r.value.elements[1];
            if (pos.type == Reply::Type::Bulk) rec.pos = parseCheckpoint(pos.str).value;
            if (floor.type == Reply::Type::Bulk) rec.floor = parseFloor(floor.str).value;
            found.any = found.any || rec.pos || rec.floor;
            found.copying = found.copying || r.value.elements[2].type == Reply::Type::Bulk;
        }
    }
    ClusterResume plan = planClusterResume(found, {});
    return plan.kind == ClusterResume::Kind::Continue ? plan.at.offset : -1;
}

// The tool has applied all the source wrote, quorel verify finds the target equal, and every
// counter the load incremented has the source's value: nothing doubled, nothing lost.
inline void expectCaughtUpAndEqual(Tool& tool, const RedisServer& source,
                                   const RedisCluster& target, const ClusterLoad* load = nullptr) {
    if (load) load->expectTallies(source);
    EXPECT_TRUE(eventually(
        [&] {
            return statNumber(tool.stats(), "repl_offset") ==
                   infoNumber(infoOf(source.addr(), "replication"), "master_repl_offset");
        },
        30s))
        << tool.stats() << "\n"
        << tool.proc->log();
    ProcResult v = runProcess(
        {QUOREL_BIN, "verify", "--from=" + source.addr(), "--target=" + liveNode(target)}, "", {},
        120);
    EXPECT_EQ(v.status, 0) << v.err << "\n" << tool.proc->log();
    for (const std::string& t : kTags) {
        for (const char* name : {":counter", ":tx"}) {
            std::string key = "{" + t + "}" + name;
            EXPECT_EQ(RespClient(ownerOf(target, key)).call({"GET", key}).str,
                      RespClient(source.addr()).call({"GET", key}).str)
                << key << "\n"
                << tool.proc->log();
        }
    }
}
