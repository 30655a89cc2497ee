// End to end: the built tool copies into a real cluster target, places every command by hash
// slot, and follows the target's slots while they move and its masters fail over.

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "resp.h"
#include "support/eventually.h"
#include "support/proc.h"
#include "support/redis.h"
#include "support/resp_client.h"
#include "support/resp_peer.h"
#include "support/tool.h"
#include "wire/hash_slot.h"

namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

std::string numbered(std::string prefix, int64_t n) {
    prefix += std::to_string(n);
    return prefix;
}

// Commands sent to whichever master of a cluster serves each key, by its CLUSTER SLOTS.
class ClusterClient {
  public:
    explicit ClusterClient(const std::string& seed) {
        owner_.resize(16384);
        RespClient c(seed);
        for (const auto& range : c.call({"CLUSTER", "SLOTS"}).elements) {
            std::string addr = range.elements.at(2).elements.at(0).str + ":" +
                               std::to_string(range.elements.at(2).elements.at(1).integer);
            for (int64_t s = range.elements.at(0).integer; s <= range.elements.at(1).integer; ++s)
                owner_[static_cast<size_t>(s)] = addr;
        }
    }
    const std::string& ownerOf(const std::string& key) const {
        return owner_[static_cast<size_t>(keyHashSlot(key))];
    }
    RespClient& at(const std::string& key) {
        auto& c = conns_[ownerOf(key)];
        if (!c) c = std::make_unique<RespClient>(ownerOf(key));
        return *c;
    }
    Reply call(const Args& cmd) { return at(cmd.at(1)).call(cmd); }

  private:
    std::vector<std::string> owner_;
    std::map<std::string, std::unique_ptr<RespClient>> conns_;
};

// Every type, with and without hash tags, spread over all slots.
void fillKeys(const std::function<Reply(const Args&)>& call, const std::string& prefix, int n) {
    for (int i = 0; i < n; ++i) {
        std::string k = numbered(prefix, i);
        Reply r;
        switch (i % 6) {
            case 0:
                r = call({"SET", k, numbered("v", i), "PX", "3600000"});
                break;
            case 1:
                r = call({"HSET", k, "f", std::to_string(i), "g", "x"});
                break;
            case 2:
                r = call({"RPUSH", k, "a", std::to_string(i)});
                break;
            case 3:
                r = call({"SADD", k, "a", "b", std::to_string(i)});
                break;
            case 4:
                r = call({"ZADD", k, "1", "a", "2.5", std::to_string(i)});
                break;
            default:
                r = call({"XADD", k, "*", "f", std::to_string(i)});
                break;
        }
        ASSERT_FALSE(r.isError()) << r.str;
    }
}

struct Verified {
    int status = -1;
    std::string err;
};

Verified verify(const std::string& from, const std::string& target, Args more = {}) {
    Args argv = {QUOREL_BIN, "verify", "--from=" + from, "--target=" + target};
    argv.insert(argv.end(), more.begin(), more.end());
    ProcResult r = runProcess(argv, "", {}, 120);
    return {r.status, r.err};
}

// True once the target holds all the source has: every command sent to any master, split
// transactions and commands sent again included, was answered.
bool caughtUp(int port) {
    return statsOf(port).find("\"lag_bytes\":0,") != std::string::npos;
}

uint64_t counter(const std::string& json, const std::string& name) {
    size_t at = json.find("\"" + name + "\":");
    if (at == std::string::npos || !std::isdigit(json[at + name.size() + 3])) return 0;
    return std::stoull(json.substr(at + name.size() + 3));
}

uint64_t sourceOffset(const std::string& addr) {
    std::string info = RespClient(addr).call({"INFO", "replication"}).str;
    size_t at = info.find("master_repl_offset:");
    return at == std::string::npos ? 0 : std::stoull(info.substr(at + 19));
}

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The target has answered everything the source had written when it stood at `offset`.
bool acknowledged(int port, uint64_t offset) {
    std::string s = statsOf(port);
    return counter(s, "source_offset") >= offset && s.find("\"lag_bytes\":0,") != std::string::npos;
}

std::string nodeId(const std::string& addr) {
    return RespClient(addr).call({"CLUSTER", "MYID"}).str;
}

void flushCluster(const RedisCluster& c) {
    for (const auto& n : c.nodes) {
        RespClient rc(n->addr());
        if (rc.call({"ROLE"}).elements.at(0).str == "master") rc.call({"FLUSHALL"});
    }
}

}  // namespace

// A 3-master target cluster without replicas, shared by the tests that do not change its
// topology; each starts from an empty one.
class QuorelClusterTarget : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        std::string why;
        target_ = RedisCluster::start(3, 0, &why).release();
        ASSERT_NE(target_, nullptr) << why;
    }
    static void TearDownTestSuite() {
        delete target_;
        target_ = nullptr;
    }
    void SetUp() override { flushCluster(*target_); }

    void copyClusterIntoCluster(const std::string& role);

    static inline RedisCluster* target_ = nullptr;
};

// The manager, three shards at once, from a source cluster: the target ends equal to the source
// and follows live writes of every type, transactions included.
TEST_F(QuorelClusterTarget, ManagerCopiesClusterIntoCluster) {
    // From the masters, and from their replicas.
    for (const std::string role : {"master", "slave"}) {
        SCOPED_TRACE(role);
        flushCluster(*target_);
        copyClusterIntoCluster(role);
    }
}

// The manager copies a fresh source cluster, from the given role, into the (flushed) target.
void QuorelClusterTarget::copyClusterIntoCluster(const std::string& role) {
    std::string why;
    auto source = RedisCluster::start(3, role == "slave" ? 1 : 0, &why);
    ASSERT_TRUE(source) << why;
    for (const auto& n : source->nodes) {
        RespClient(n->addr()).call({"CONFIG", "SET", "repl-diskless-sync-delay", "0"});
        RespClient(n->addr()).call({"CONFIG", "SET", "repl-ping-replica-period", "1"});
    }
    ClusterClient src(source->seedAddr());
    fillKeys([&](const Args& a) { return src.call(a); }, "key:", 3000);
    fillKeys([&](const Args& a) { return src.call(a); }, "{tag}k", 60);

    TempDir dir;
    std::string path = std::filesystem::path(QUOREL_BIN).parent_path().string() + ":" +
                       (getenv("PATH") ? getenv("PATH") : "");
    BackgroundProcess manager(
        {SHARDHERD_BIN, "--from=" + source->seedAddr(), "--target=" + target_->seedAddr(),
         "--sync-parallel=3", "--sync-role=" + role, numbered("--httpport=", freePort())},
        dir.path(), {"PATH=" + path});
    ASSERT_TRUE(manager.waitFor("is sync is finished, syncing incremental data", 3, 90s))
        << manager.log();

    fillKeys([&](const Args& a) { return src.call(a); }, "live:", 300);
    src.call({"DEL", "key:6"});
    src.call({"INCRBY", "{tag}n", "5"});
    src.call({"PEXPIRE", "key:12", "7200000"});
    RespClient& tx = src.at("{tag}k1");
    tx.call({"MULTI"});
    tx.call({"INCR", "{tag}n"});
    tx.call({"RPUSH", "{tag}k2", "x"});
    tx.call({"HSET", "{tag}k1", "h", "1"});
    tx.call({"DEL", "{tag}k0"});
    ASSERT_EQ(tx.call({"EXEC"}).elements.size(), 4u);

    Verified v = verify(source->seedAddr(), target_->seedAddr(), {"--cluster", "--rounds=5"});
    EXPECT_EQ(v.status, 0) << v.err << manager.log();
    ClusterClient dst(target_->seedAddr());
    EXPECT_EQ(dst.call({"GET", "{tag}n"}).str, "6");
}

// A standalone source: multi-key commands whose keys span slots are split, a transaction that
// spans slots is applied per slot, a command that cannot be split is refused and said, and a
// second database lands in database 0 with one line saying so.
TEST_F(QuorelClusterTarget, StandaloneSourceWithCommandsSpanningSlots) {
    std::string why;
    RedisServer::Options o;
    o.extra = {"--repl-diskless-sync-delay", "0", "--repl-ping-replica-period", "1"};
    auto source = RedisServer::start(o, &why);
    ASSERT_TRUE(source) << why;
    RespClient sc(source->addr());
    fillKeys([&](const Args& a) { return sc.call(a); }, "key:", 2000);
    sc.call({"FUNCTION", "LOAD",
             "#!lua name=lib\nredis.register_function('one', function() return 1 end)"});

    Tool tool(source->addr(), target_->seedAddr());
    ASSERT_TRUE(tool.proc->waitFor("sync rdb done", 1, 60s)) << tool.proc->log();

    Args mset{"MSET"}, del{"DEL"};
    for (int i = 0; i < 40; ++i) mset.insert(mset.end(), {numbered("m:", i), numbered("v", i)});
    for (int i = 0; i < 60; i += 3) del.push_back(numbered("key:", i));
    ASSERT_FALSE(sc.call(mset).isError());
    EXPECT_EQ(sc.call(del).integer, 20);
    sc.call({"UNLINK", "key:1", "key:2", "m:0"});
    for (const Args& txn :
         {Args{"INCR", "a"}, Args{"INCR", "b"}, Args{"MSET", "c", "1", "d", "2", "e", "3"},
          Args{"EXEC"}, Args{"INCR", "{x}a"}, Args{"INCR", "{x}b"}, Args{"EXEC"}}) {
        if (txn[0] == "INCR" && (txn[1] == "a" || txn[1] == "{x}a")) sc.call({"MULTI"});
        sc.call(txn);
    }
    Verified v = verify(source->addr(), target_->seedAddr(), {"--rounds=5"});
    EXPECT_EQ(v.status, 0) << v.err << tool.proc->log();

    sc.call({"RENAME", "key:4", "other:4"});
    sc.call({"SELECT", "1"});
    sc.call({"SET", "in-db1", "x"});
    ClusterClient dst(target_->seedAddr());
    EXPECT_TRUE(eventually([&] { return dst.call({"GET", "in-db1"}).str == "x"; }, 10s));
    EXPECT_EQ(dst.call({"FCALL", "one", "0"}).integer, 1);
    std::string log = tool.proc->log();
    EXPECT_NE(log.find("not applying RENAME to the cluster target"), std::string::npos) << log;
    EXPECT_NE(log.find("spans 5 hash slots on 3 target masters"), std::string::npos) << log;
    EXPECT_NE(log.find("meet in database 0"), std::string::npos) << log;
    EXPECT_TRUE(eventually([&] { return caughtUp(tool.port); }, 30s)) << tool.stats();
    std::string s = tool.stats();
    EXPECT_EQ(counter(s, "commands_refused_cross_slot"), 1u) << s;
    EXPECT_EQ(counter(s, "transactions_split"), 1u) << s;
    EXPECT_EQ(counter(s, "keys_failed"), 0u) << s;
}

// A target cluster with slots nobody serves is waited for within --retry-for (a cluster just
// formed, or in a failover), then ends the tool with one line, before the source is asked for a
// snapshot.
TEST(QuorelClusterTargetRefused, UnservedSlots) {
    std::string why;
    auto source = RedisServer::start({}, &why);
    ASSERT_TRUE(source) << why;
    std::unique_ptr<RespPeer> partial;
    partial =
        std::make_unique<RespPeer>([&](const RespPeer::Command& cmd, size_t) -> RespPeer::Answer {
            if (cmd[0] == "PING") return {"+PONG\r\n"};
            if (cmd[0] == "INFO") return {"$17\r\ncluster_enabled:1\r\n"};
            if (cmd[0] == "CLUSTER") {
                std::string port = std::to_string(partial->port());
                return {"*1\r\n*3\r\n:0\r\n:9999\r\n*3\r\n$9\r\n127.0.0.1\r\n:" + port +
                        "\r\n$2\r\nid\r\n"};
            }
            return {"-ERR unexpected\r\n"};
        });
    ProcResult r = runProcess({QUOREL_BIN, "sync", "--from=" + source->addr(),
                               "--target=" + partial->addr(), "--retry-for=2s"},
                              "", {}, 30);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("is not usable yet"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("did not become usable within 2s (--retry-for): target cluster " +
                         partial->addr() + ": 6384 of 16384 hash slots are served by no master"),
              std::string::npos)
        << r.err;
    EXPECT_NE(source->cli({"info", "stats"}).find("sync_full:0"), std::string::npos);
}

// While INCRs and SETs stream in: a slot moves between target masters (ASK while it migrates,
// MOVED after), then a master fails over to its replica. Nothing is lost or applied twice.
TEST(QuorelClusterTargetTopology, SlotMoveAndFailoverUnderLoad) {
    std::string why;
    auto target = RedisCluster::start(3, 1, &why);
    ASSERT_TRUE(target) << why;
    RedisServer::Options o;
    o.extra = {"--repl-diskless-sync-delay", "0", "--repl-ping-replica-period", "1"};
    auto source = RedisServer::start(o, &why);
    ASSERT_TRUE(source) << why;
    RespClient sc(source->addr());
    fillKeys([&](const Args& a) { return sc.call(a); }, "key:", 1000);
    Tool tool(source->addr(), target->seedAddr());
    ASSERT_TRUE(tool.proc->waitFor("sync rdb done", 1, 60s)) << tool.proc->log();

    std::atomic<int> rounds{0};
    std::atomic<bool> hold{false}, held{false};
    std::jthread load([&](std::stop_token stop) {
        RespClient c(source->addr());
        for (int i = 0; !stop.stop_requested(); ++i) {
            held = hold.load();
            if (held) {
                std::this_thread::sleep_for(10ms);
                continue;
            }
            // Counters in the slot that moves and spread elsewhere.
            c.call({"INCR", numbered("{moving}c", i % 20)});
            c.call({"INCR", numbered("c:", i % 50)});
            c.call({"SET", numbered("s:", i % 200), numbered("v", i)});
            c.call({"RPUSH", "{moving}list", std::to_string(i)});
            ++rounds;
        }
    });
    auto loadFor = [&](int more) {
        int until = rounds + more;
        return eventually([&] { return rounds >= until; }, 30s);
    };
    ASSERT_TRUE(loadFor(300));

    // The slot of "{moving}" goes from its master to another, key by key.
    ClusterClient dst(target->seedAddr());
    const std::string slot = std::to_string(keyHashSlot("moving"));
    const std::string from = dst.ownerOf("{moving}");
    std::string to;
    std::vector<std::string> masters;
    for (const auto& n : target->nodes) {
        RespClient c(n->addr());
        if (c.call({"ROLE"}).elements.at(0).str != "master") continue;
        masters.push_back(n->addr());
        if (n->addr() != from) to = n->addr();
    }
    RespClient fromConn(from), toConn(to);
    ASSERT_EQ(toConn.call({"CLUSTER", "SETSLOT", slot, "IMPORTING", nodeId(from)}).str, "OK");
    ASSERT_EQ(fromConn.call({"CLUSTER", "SETSLOT", slot, "MIGRATING", nodeId(to)}).str, "OK");
    // Until the slot is empty: a tool behind the load may still create keys there.
    for (int pass = 0; pass < 50; ++pass) {
        Reply keys = fromConn.call({"CLUSTER", "GETKEYSINSLOT", slot, "1000"});
        if (keys.elements.empty() && pass > 0) break;
        for (const Reply& k : keys.elements) {
            Reply m = fromConn.call(
                {"MIGRATE", "127.0.0.1", to.substr(to.rfind(':') + 1), k.str, "0", "5000"});
            ASSERT_FALSE(m.isError() && m.str.find("NOKEY") == std::string::npos) << m.str;
        }
        ASSERT_TRUE(loadFor(100));
    }
    ASSERT_EQ(fromConn.call({"CLUSTER", "GETKEYSINSLOT", slot, "10"}).elements.size(), 0u);
    // The tool meets the half-moved slot (ASK) before it is handed over (MOVED).
    ASSERT_TRUE(eventually([&] { return counter(tool.stats(), "target_ask") > 0; }, 30s))
        << tool.stats() << tool.proc->log();
    // The tool reads the slot map again only after MOVED or a lost master, so the hand-over
    // happens while it reads none: a map read after the old owner knew would never redirect it.
    // Quiet is: all answered, or sending a unit again and again that holds a key new to the
    // slot, which the importing master refuses (TRYAGAIN) until the move ends.
    hold = true;
    ASSERT_TRUE(eventually([&] { return held.load(); }, 10s));
    const uint64_t written = sourceOffset(source->addr());
    const uint64_t tryagain = counter(tool.stats(), "target_tryagain");
    ASSERT_TRUE(eventually(
        [&] {
            return acknowledged(tool.port, written) ||
                   counter(tool.stats(), "target_tryagain") > tryagain + 1;
        },
        30s))
        << tool.stats();
    const size_t mapReadsBefore = occurrences(tool.proc->log(), "target cluster redirected");
    ASSERT_EQ(fromConn.call({"CLUSTER", "SETSLOT", slot, "NODE", nodeId(to)}).str, "OK");
    for (const auto& n : target->nodes)
        RespClient(n->addr()).call({"CLUSTER", "SETSLOT", slot, "NODE", nodeId(to)});
    // Its periodic checkpoint write into the moving slot may still meet ASK meanwhile.
    std::this_thread::sleep_for(500ms);
    const bool readMapMeanwhile =
        occurrences(tool.proc->log(), "target cluster redirected") != mapReadsBefore;
    hold = false;
    if (!readMapMeanwhile) {
        ASSERT_TRUE(eventually([&] { return counter(tool.stats(), "target_moved") > 0; }, 30s))
            << tool.stats() << tool.proc->log();
    }
    const uint64_t movedBefore = counter(tool.stats(), "target_moved");

    // A manual failover of the master of "c:0"'s slot.
    std::string failing = ClusterClient(target->seedAddr()).ownerOf("c:0");
    std::string failingId = nodeId(failing), replica;
    for (const auto& n : target->nodes) {
        RespClient c(n->addr());
        Reply role = c.call({"ROLE"});
        if (role.elements.at(0).str == "slave" &&
            role.elements.at(1).str + ":" + std::to_string(role.elements.at(2).integer) == failing)
            replica = n->addr();
    }
    ASSERT_FALSE(replica.empty());
    ASSERT_EQ(RespClient(replica).call({"CLUSTER", "FAILOVER"}).str, "OK");
    ASSERT_TRUE(eventually(
        [&] { return RespClient(replica).call({"ROLE"}).elements.at(0).str == "master"; }, 20s));
    ASSERT_TRUE(
        eventually([&] { return counter(tool.stats(), "target_moved") > movedBefore; }, 30s))
        << tool.stats() << tool.proc->log();
    ASSERT_TRUE(loadFor(300));
    load.request_stop();
    load.join();

    Verified v = verify(source->addr(), target->seedAddr(), {"--rounds=10"});
    EXPECT_EQ(v.status, 0) << v.err << tool.proc->log();
    ClusterClient after(target->seedAddr());
    for (int i = 0; i < 20; ++i) {
        std::string k = numbered("{moving}c", i);
        EXPECT_EQ(after.call({"GET", k}).str, sc.call({"GET", k}).str) << k;
    }
    for (int i = 0; i < 50; ++i) {
        std::string k = numbered("c:", i);
        EXPECT_EQ(after.call({"GET", k}).str, sc.call({"GET", k}).str) << k;
    }
    EXPECT_TRUE(eventually([&] { return caughtUp(tool.port); }, 30s)) << tool.stats();
    std::string s = tool.stats();
    EXPECT_GT(counter(s, "target_commands_resent"), 0u) << s;
    EXPECT_EQ(counter(s, "commands_failed"), 0u) << s << tool.proc->log();
    EXPECT_TRUE(tool.proc->running()) << tool.proc->log();
}

// A master connection cut under a load of SETs is made again and what it had not answered is
// sent again; a master that stays away ends the tool after --target-timeout with one line.
TEST(QuorelClusterTargetTopology, LostMasterConnection) {
    std::string why;
    auto target = RedisCluster::start(3, 0, &why);
    ASSERT_TRUE(target) << why;
    RedisServer::Options o;
    o.extra = {"--repl-diskless-sync-delay", "0", "--repl-ping-replica-period", "1"};
    auto source = RedisServer::start(o, &why);
    ASSERT_TRUE(source) << why;
    Tool tool(source->addr(), target->seedAddr(), {"--target-timeout=3", "--retry-for=3s"});
    ASSERT_TRUE(tool.proc->waitFor("sync rdb done", 1, 60s)) << tool.proc->log();

    std::atomic<int> rounds{0};
    std::jthread load([&](std::stop_token stop) {
        RespClient c(source->addr());
        for (int i = 0; !stop.stop_requested(); ++i, ++rounds)
            c.call({"SET", numbered("s:", i % 500), numbered("v", i)});
    });
    auto loadFor = [&](int more) {
        int until = rounds + more;
        return eventually([&] { return rounds >= until; }, 30s);
    };
    ASSERT_TRUE(loadFor(500));
    const std::string& victim = target->nodes[1]->addr();
    EXPECT_GT(RespClient(victim).call({"CLIENT", "KILL", "TYPE", "normal"}).integer, 0);
    ASSERT_TRUE(loadFor(500));
    load.request_stop();
    load.join();
    Verified v = verify(source->addr(), target->seedAddr(), {"--rounds=10"});
    EXPECT_EQ(v.status, 0) << v.err << tool.proc->log();
    EXPECT_TRUE(eventually([&] { return caughtUp(tool.port); }, 30s)) << tool.stats();
    std::string s = tool.stats();
    EXPECT_GE(counter(s, "target_masters_lost"), 1u) << s << tool.proc->log();
    // Closed or reset, whichever the tool meets first.
    const std::string log = tool.proc->log();
    const size_t lost = log.find("target master lost (");
    ASSERT_NE(lost, std::string::npos) << log;
    EXPECT_NE(log.substr(lost, log.find('\n', lost) - lost).find(victim), std::string::npos) << log;

    target->nodes[1]->stop();
    RespClient(source->addr()).call({"SET", "s:after", "x"});
    for (int i = 0; i < 100; ++i) RespClient(source->addr()).call({"SET", numbered("s:", i), "y"});
    EXPECT_EQ(tool.proc->waitExit(30s), 1) << tool.proc->log();
    EXPECT_NE(tool.proc->log().find("did not become usable within 3s (--retry-for)"),
              std::string::npos)
        << tool.proc->log();
}
