// The source side of riding out faults: the cluster layout read at start, the back-off, and
// end to end, the built tool under a steady write load while its source link is cut, its
// source restarts or fails over; afterwards `quorel verify` finds the target equal.

#include "source/source_session.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <sstream>
#include <thread>

#include "resp.h"
#include "support/eventually.h"
#include "support/fault_proxy.h"
#include "support/proc.h"
#include "support/redis.h"
#include "support/resp_client.h"
#include "support/resp_peer.h"
#include "support/sync_load.h"
#include "wire/hash_slot.h"
#include "wire/resp_conn.h"
#include "wire/slot_map.h"

namespace {

using namespace std::chrono_literals;

const std::string kNodes =
    "m1 127.0.0.1:7000@17000 myself,master - 0 0 1 connected 0-5460 [5461->-m2]\n"
    "m2 127.0.0.1:7001@17001 master - 0 0 2 connected 5461-10922\n"
    "m3 :7002@17002 master,fail - 0 0 3 connected 10923-16383\n"
    "r1 127.0.0.1:7003@17003,host-a slave m1 0 0 1 connected\n"
    "r3 127.0.0.1:7005@17005 master - 0 0 4 connected 12000-16383 100\n";

// Seconds since the source last heard the tool's acknowledgement, by its one replica's line of
// INFO replication; -1 while it lists none.
int64_t replicaAckLag(const std::string& source) {
    std::string replica(infoField(infoOf(source, "replication"), "slave0"));
    size_t at = replica.find("lag=");
    return at == std::string::npos ? -1 : std::stoll(replica.substr(at + 4));
}

}  // namespace

TEST(QuorelSourceSession, ClusterShard) {
    auto m = parseClusterShard(kNodes, "127.0.0.1:7000");
    ASSERT_TRUE(m.ok()) << m.err.msg;
    EXPECT_TRUE(m.value.selfIsMaster);
    EXPECT_EQ(m.value.slot, 0);
    EXPECT_EQ(m.value.others, (std::vector<std::string>{"127.0.0.1:7001", "127.0.0.1:7002",
                                                        "127.0.0.1:7003", "127.0.0.1:7005"}));
    // A replica's shard is its master's slots.
    std::string asReplica = kNodes;
    asReplica.replace(asReplica.find("myself,master"), 13, "master");
    asReplica.replace(asReplica.find("slave m1"), 5, "myself,slave");
    auto r = parseClusterShard(asReplica, "127.0.0.1:7003");
    ASSERT_TRUE(r.ok()) << r.err.msg;
    EXPECT_FALSE(r.value.selfIsMaster);
    EXPECT_EQ(r.value.slot, 0);
    EXPECT_EQ(r.value.others.size(), 4u);

    EXPECT_FALSE(
        parseClusterShard("m1 127.0.0.1:7000@17000 master - 0 0 1 connected\n", "x:1").ok());
    EXPECT_FALSE(parseClusterShard("m1 127.0.0.1:7000@17000 myself,master\n", "x:1").ok());
    EXPECT_FALSE(
        parseClusterShard("m1 127.0.0.1:7000@17000 myself,master - 0 0 1 connected 9-3\n", "x:1")
            .ok());
    EXPECT_FALSE(parseClusterShard(
                     "m1 127.0.0.1:7000@17000 myself,master - 0 0 1 connected 0-16384\n", "x:1")
                     .ok());
}

// After a failover the slots' healthy master is the answer; a failed one is passed over.
TEST(QuorelSourceSession, MasterServing) {
    struct Case {
        int slot;
        std::string want;
    } cases[] = {
        {0, "127.0.0.1:7000"},     {5460, "127.0.0.1:7000"}, {5461, "127.0.0.1:7001"},  {11000, ""},
        {12000, "127.0.0.1:7005"}, {100, "127.0.0.1:7000"},  {16383, "127.0.0.1:7005"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(masterServing(kNodes, c.slot, "127.0.0.1:7000"), c.want) << c.slot;
    }
    std::string hostless = "m3 :7002@17002 master - 0 0 3 connected 10923-16383\n";
    EXPECT_EQ(masterServing(hostless, 11000, "10.1.2.3:7000"), "10.1.2.3:7002");
    EXPECT_EQ(masterServing("garbage", 0, "x:1"), "");
}

// The shard is found by its master's id, not by a slot it may have given away; after a
// failover, by the master its old one now follows, or by its slot.
TEST(QuorelSourceSession, MasterOfShard) {
    const std::string resharded =
        "m1 127.0.0.1:7000@17000 master - 0 0 1 connected 600-5460\n"
        "m2 127.0.0.1:7001@17001 master - 0 0 2 connected 0-599 5461-10922\n"
        "m3 127.0.0.1:7002@17002 master - 0 0 3 connected 10923-16383\n";
    const std::string rejoined =
        "m1 127.0.0.1:7000@17000 slave r1 0 0 1 connected\n"
        "r1 127.0.0.1:7003@17003 master - 0 0 4 connected 0-5460\n";
    const std::string failed =
        "m1 127.0.0.1:7000@17000 master,fail - 0 0 1 connected\n"
        "r1 127.0.0.1:7003@17003 master - 0 0 4 connected 0-5460\n";
    struct Case {
        const std::string& nodes;
        std::string want;
    } cases[] = {
        {resharded, "127.0.0.1:7000"},
        {rejoined, "127.0.0.1:7003"},
        {failed, "127.0.0.1:7003"},
    };
    for (const auto& c : cases) EXPECT_EQ(masterOfShard(c.nodes, "m1", 0, "x:1"), c.want);
    EXPECT_EQ(masterOfShard("garbage", "m1", 0, "x:1"), "");
}

// A standalone source behind a fault proxy, the tool in either handshake form, a fault in the
// middle of a write load. Where the gap is in the source's backlog the tool continues (the
// source counts a partial sync, no full one); a snapshot cut short is copied again; a stall
// shorter than the read time-out costs nothing but time.
TEST(QuorelSourceSessionFaults, StandaloneSource) {
    enum class Fault { CutStream, CutSnapshot, ShutdownRestart, Stall };
    struct Case {
        const char* name;
        Fault fault;
        bool psync;
        bool fullCopy;       // a second full copy is expected
        bool spill = false;  // through the --sockfile ring file
    } cases[] = {
        {"cut mid-stream, PSYNC", Fault::CutStream, true, false},
        {"cut mid-stream, SYNC", Fault::CutStream, false, false},
        {"cut mid-stream, spill file", Fault::CutStream, true, false, true},
        {"cut mid-snapshot", Fault::CutSnapshot, true, true},
        {"cut mid-snapshot, spill file", Fault::CutSnapshot, false, true, true},
        {"SHUTDOWN and restart, SYNC", Fault::ShutdownRestart, false, false},
        {"SHUTDOWN and restart, PSYNC", Fault::ShutdownRestart, true, false},
        {"stalled until the source misses the tool's acknowledgements", Fault::Stall, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto source = startServer();
        auto target = startServer();
        ASSERT_TRUE(source && target);
        std::string why;
        auto proxy = FaultProxy::start(source->addr(), &why);
        ASSERT_TRUE(proxy) << why;
        bool bigSnapshot = c.fault == Fault::CutSnapshot;
        preload(source->addr(), "s", bigSnapshot ? 60000 : 2000, bigSnapshot ? 300 : 20);
        WriteLoad load({source->addr()}, "s");
        ASSERT_TRUE(load.advance(200));
        // A slow link keeps the snapshot in flight long enough to cut it.
        if (bigSnapshot) proxy->trickle(64 * 1024, 10ms);
        SyncCounters initial = countersOf(source->addr());
        TempDir spillDir;
        std::vector<std::string> options;
        if (c.psync) options.push_back("--psync");
        if (c.spill) options.push_back("--sockfile=" + spillDir.path() + "/spill");
        Tool tool(proxy->addr(), target->addr(), options);

        if (c.fault == Fault::CutSnapshot) {
            ASSERT_TRUE(eventually(
                [&] { return statNumber(tool.stats(), "snapshot_bytes_read") > 1000000; }, 30s))
                << tool.proc->log();
            ASSERT_EQ(linesWith(tool.proc->log(), "sync rdb done"), 0u);
            proxy->cut();
            proxy->resume();
        }
        ASSERT_TRUE(tool.proc->waitFor("sync rdb done", 1, 60s)) << tool.proc->log();
        SyncCounters before = countersOf(source->addr());
        ASSERT_TRUE(load.advance(300));
        if (c.fault == Fault::CutStream) proxy->cut();
        if (c.fault == Fault::ShutdownRestart) {
            // SHUTDOWN waits for the replicas, the tool among them, to take every write.
            (void)runProcess(
                {"redis-cli", "-p", std::to_string(source->port()), "SHUTDOWN", "SAVE"});
            ASSERT_TRUE(source->restart(&why)) << why;
            before = {0, 0};  // a new process counts from zero
        }
        if (c.fault == Fault::Stall) {
            // Long enough that the source misses the tool's once-a-second acknowledgements,
            // far short of the tool's read time-out.
            proxy->stall();
            EXPECT_TRUE(eventually([&] { return replicaAckLag(source->addr()) >= 2; }, 30s))
                << infoOf(source->addr(), "replication");
            proxy->resume();
        } else {
            ASSERT_TRUE(
                tool.proc->waitFor(c.fullCopy ? "FULL RESYNC" : "continuing at offset", 1, 30s))
                << tool.proc->log();
        }
        ASSERT_TRUE(load.advance(300));
        load.stop();

        expectDrainedAndEqual(tool, source->addr(), target->addr());
        SyncCounters after = countersOf(source->addr());
        const int64_t reconnects = c.fault == Fault::Stall ? 0 : 1;
        if (c.fullCopy) {
            EXPECT_EQ(after.full, initial.full + 2) << tool.proc->log();
            EXPECT_EQ(statNumber(tool.stats(), "source_full_resyncs"), 1) << tool.stats();
        } else {
            EXPECT_EQ(after.full, before.full) << tool.proc->log();
            EXPECT_EQ(after.partial, before.partial + reconnects) << tool.proc->log();
            EXPECT_EQ(statNumber(tool.stats(), "source_continuations"), reconnects) << tool.stats();
            EXPECT_EQ(statNumber(tool.stats(), "source_full_resyncs"), 0) << tool.stats();
        }
        EXPECT_EQ(statNumber(tool.stats(), "source_reconnects"), reconnects) << tool.stats();
        EXPECT_EQ(linesWith(tool.proc->log(), "sync rdb done"), 1u) << tool.proc->log();
        EXPECT_TRUE(tool.proc->running()) << tool.proc->log();
    }
}

// A source that stays away past --retry-for ends the tool with one line naming what it waited
// for; until then the tool keeps its status server.
TEST(QuorelSourceSessionFaults, GivesUpPastRetryFor) {
    auto source = startServer();
    auto target = startServer();
    ASSERT_TRUE(source && target);
    RespClient(source->addr()).call({"SET", "k", "v"});
    Tool tool(source->addr(), target->addr(), {"--psync", "--retry-for=3s"});
    BackgroundProcess& proc = *tool.proc;
    ASSERT_TRUE(proc.waitFor("sync rdb done", 1, 30s)) << proc.log();
    source->stop();
    ASSERT_TRUE(proc.waitFor("trying to get it back for up to 3s", 1, 10s)) << proc.log();
    EXPECT_NE(tool.stats().find("\"phase\""), std::string::npos);
    EXPECT_EQ(proc.waitExit(15s), 1) << proc.log();
    std::string log = stripStamps(proc.log());
    std::string last = log.substr(log.rfind('\n', log.size() - 2) + 1);
    EXPECT_EQ(last.rfind("quorel sync: waited 3s for the source " + source->addr() +
                             " to come back, in vain; last: source: connect " + source->addr(),
                         0),
              0u)
        << log;
}

// The source is a master of a cluster with short node time-outs. Its shard fails over, by
// hand or because the master dies; the tool finds the promoted replica and continues there
// under the old replication id, without a full copy.
class QuorelSourceSessionFailover : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        std::string why;
        cluster_ =
            RedisCluster::start(
                3, 1, &why, {"--cluster-node-timeout", "1000", "--repl-diskless-sync-delay", "0"})
                .release();
        ASSERT_NE(cluster_, nullptr) << why;
    }
    static void TearDownTestSuite() {
        delete cluster_;
        cluster_ = nullptr;
    }

    static std::vector<std::string> nodeAddrs() {
        std::vector<std::string> out;
        for (const auto& n : cluster_->nodes) out.push_back(n->addr());
        return out;
    }
    static RedisServer* node(const std::string& addr) {
        for (const auto& n : cluster_->nodes)
            if (n->addr() == addr) return n.get();
        return nullptr;
    }
    // The master and its replica serving tag's slot.
    static std::pair<std::string, std::string> shardOf(const std::string& tag) {
        int slot = keyHashSlot("{" + tag + "}");
        for (const auto& n : cluster_->nodes) {
            std::string nodes = n->cli({"cluster", "nodes"});
            std::string master = masterServing(nodes, slot, n->addr());
            if (master.empty()) continue;
            for (const auto& r : cluster_->nodes) {
                std::string info = r->cli({"info", "replication"});
                if (info.find("role:slave") != std::string::npos &&
                    info.find("master_port:" + master.substr(master.rfind(':') + 1)) !=
                        std::string::npos) {
                    return {master, r->addr()};
                }
            }
        }
        return {};
    }

    static inline RedisCluster* cluster_ = nullptr;
};

TEST_F(QuorelSourceSessionFailover, FollowsThePromotedReplica) {
    enum class Fault { ClusterFailover, KillMaster };
    struct Case {
        const char* name;
        Fault fault;
        std::string tag;  // a shard of its own for each case
    } cases[] = {
        {"CLUSTER FAILOVER", Fault::ClusterFailover, "a"},
        {"SIGKILL master", Fault::KillMaster, "b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [master, replica] = shardOf(c.tag);
        ASSERT_FALSE(master.empty() || replica.empty()) << cluster_->clusterNodes();
        auto target = startServer();
        ASSERT_TRUE(target);
        preload(master, c.tag, 2000, 20);
        WriteLoad load(nodeAddrs(), c.tag);
        ASSERT_TRUE(load.advance(200));
        Tool tool(master, target->addr(), kPsync);
        ASSERT_TRUE(tool.proc->waitFor("sync rdb done", 1, 60s)) << tool.proc->log();
        ASSERT_TRUE(load.advance(300));
        SyncCounters before = countersOf(replica);

        if (c.fault == Fault::ClusterFailover) {
            EXPECT_EQ(RespClient(replica).call({"CLUSTER", "FAILOVER"}).str, "OK");
        } else {
            // The promoted replica continues the tool's stream only if it holds all the tool
            // has (else a full copy is the right answer): the writes wait until both are there.
            ASSERT_TRUE(load.hold());
            const std::string from = master, to = replica;  // not captured as bindings
            ASSERT_TRUE(eventually(
                [&] {
                    int64_t at = infoNumber(infoOf(from, "replication"), "master_repl_offset");
                    return infoNumber(infoOf(to, "replication"), "slave_repl_offset") == at &&
                           statNumber(tool.stats(), "repl_offset") == at;
                },
                30s))
                << tool.stats();
            ASSERT_EQ(::kill(node(master)->pid(), SIGKILL), 0);
            load.resume();
        }
        ASSERT_TRUE(tool.proc->waitFor("continuing at offset", 1, 30s)) << tool.proc->log();
        EXPECT_EQ(linesWith(tool.proc->log(), "is now served by " + replica), 1u)
            << tool.proc->log();
        ASSERT_TRUE(load.advance(300));
        load.stop();

        expectDrainedAndEqual(tool, replica, target->addr());
        // The lag is asked of the new master too: known again, and nothing once drained.
        const std::string promoted = replica;  // a lambda may not capture a structured binding
        EXPECT_TRUE(eventually(
            [&] {
                std::string offset = "\"source_offset\":";
                offset += std::to_string(
                    infoNumber(infoOf(promoted, "replication"), "master_repl_offset"));
                std::string s = tool.stats();
                return s.find(offset) != std::string::npos &&
                       s.find("\"lag_bytes\":0,") != std::string::npos;
            },
            10s))
            << tool.stats();
        SyncCounters after = countersOf(replica);
        EXPECT_EQ(after.full, before.full) << tool.proc->log();
        EXPECT_GE(after.partial, before.partial + 1) << tool.proc->log();
        EXPECT_EQ(statNumber(tool.stats(), "source_continuations"), 1) << tool.stats();
        EXPECT_EQ(statNumber(tool.stats(), "source_full_resyncs"), 0) << tool.stats();
        EXPECT_EQ(linesWith(tool.proc->log(), "sync rdb done"), 1u) << tool.proc->log();
    }
}

// A cut inside a source transaction, in the middle of a command: the tool asks to continue
// right after the last whole command. When the source continues, the rest of the transaction
// arrives and the target's open transaction runs each command once; when it sends a snapshot
// instead, the open transaction is dropped before the snapshot's keys and commands go out.
TEST(QuorelSourceSessionFaults, CutInsideATransaction) {
    const std::string id(40, 'c');
    const std::string snapshot = std::string("REDIS0009\xff", 10) + std::string(8, '\0');
    const std::string incr = encodeCommand({"INCR", "x"});
    const std::string before = encodeCommand({"MULTI"}) + incr + encodeCommand({"RPUSH", "l", "a"});
    const std::string cutShort = incr.substr(0, 9);
    const std::string after = incr + encodeCommand({"RPUSH", "l", "b"}) + encodeCommand({"EXEC"});
    const std::string resumeAt = std::to_string(1000 + before.size() + 1);
    struct Case {
        const char* name;
        std::string answer;  // to PSYNC <id> <resumeAt>
        std::string x;       // then on the target
        size_t listLength;
        int64_t offset;
    } cases[] = {
        {"continued", "+CONTINUE\r\n" + after, "2", 2,
         static_cast<int64_t>(1000 + before.size() + after.size())},
        {"full resync",
         "+FULLRESYNC " + std::string(40, 'd') + " 5000\r\n$" + std::to_string(snapshot.size()) +
             "\r\n" + snapshot + encodeCommand({"SET", "y", "1"}),
         "", 0, 5000 + static_cast<int64_t>(encodeCommand({"SET", "y", "1"}).size())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto target = startServer();
        ASSERT_TRUE(target);
        std::atomic<int> psyncs{0};
        RespPeer source([&](const RespPeer::Command& cmd, size_t) -> RespPeer::Answer {
            if (cmd.at(0) == "PSYNC" && cmd.at(1) == "?") {
                ++psyncs;
                return {"+FULLRESYNC " + id + " 1000\r\n$" + std::to_string(snapshot.size()) +
                            "\r\n" + snapshot + before + cutShort,
                        true};
            }
            if (cmd.at(0) == "PSYNC") {
                ++psyncs;
                bool right = cmd.at(1) == id && cmd.at(2) == resumeAt;
                return {right ? c.answer : "-ERR asked " + cmd.at(2) + "\r\n"};
            }
            if (cmd.at(0) == "REPLCONF" && cmd.at(1) == "ACK") return {};
            return {cmd.at(0) == "PING" ? "+PONG\r\n" : "+OK\r\n"};
        });
        Tool tool(source.addr(), target->addr(), kPsync);
        EXPECT_TRUE(
            eventually([&] { return statNumber(tool.stats(), "repl_offset") == c.offset; }, 20s))
            << tool.proc->log();
        RespClient tc(target->addr());
        if (c.x.empty()) {
            EXPECT_TRUE(eventually(
                [&] {
                    return tc.call({"GET", "y"}).str == "1";
                },
                10s))
                << tool.proc->log();
            EXPECT_EQ(tc.call({"EXISTS", "x"}).integer, 0);
            EXPECT_EQ(linesWith(tool.proc->log(), "FULL RESYNC: source"), 1u) << tool.proc->log();
        } else {
            EXPECT_TRUE(eventually(
                [&] {
                    return tc.call({"GET", "x"}).str == c.x;
                },
                10s))
                << tool.proc->log();
        }
        EXPECT_EQ(tc.call({"LLEN", "l"}).integer, static_cast<int64_t>(c.listLength));
        EXPECT_EQ(psyncs.load(), 2) << tool.proc->log();
        EXPECT_EQ(linesWith(tool.proc->log(), "sync rdb done"), 1u) << tool.proc->log();
    }
}

// Which failed full copies the source causes the same way every time, so that a few tries end
// the copy instead of forking the source again and again.
TEST(QuorelSourceSession, SourceCausedFailure) {
    const std::string failedChild = "# Persistence\r\nrdb_last_bgsave_status:err\r\n";
    const std::string fine = "# Persistence\r\nrdb_last_bgsave_status:ok\r\n";
    const Error cut{"source x closed the connection (at byte 9)", ErrorKind::Closed};
    const Error unreadable{"snapshot: unknown value type 24", ErrorKind::Protocol};
    struct Case {
        const char* name;
        Error why;
        bool beforeSnapshot;
        std::string info;
        std::string cause;  // a word of it; empty: not the source's doing
    } cases[] = {
        {"cut mid-transfer", cut, false, fine, ""},
        {"cut mid-transfer, INFO unreadable", cut, false, "", ""},
        {"snapshot child failed", cut, false, failedChild, "snapshot child failed"},
        {"closed before any snapshot", cut, true, fine, "before sending the snapshot"},
        {"closed before any snapshot, child failed", cut, true, failedChild,
         "rdb_last_bgsave_status:err"},
        {"a snapshot the tool cannot read", unreadable, false, fine, "cannot be read"},
        {"a refusal forks nothing", Error{"source refused the sync", ErrorKind::Refused}, true,
         fine, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string got = sourceCausedFailure(c.why, c.beforeSnapshot, c.info);
        if (c.cause.empty()) {
            EXPECT_EQ(got, "");
        } else {
            EXPECT_NE(got.find(c.cause), std::string::npos) << got;
        }
    }
}

// A source that drops every snapshot transfer: each failed copy is one line and one count, the
// waits double from a second, and --retry-for ends it; the old 0.1 s to 2 s reconnect back-off
// made 22 copies a second of it.
TEST(QuorelSourceSessionFaults, FailedFullCopiesBackOff) {
    auto target = startServer();
    ASSERT_TRUE(target);
    std::atomic<int> syncs{0};
    RespPeer source([&](const RespPeer::Command& cmd, size_t) -> RespPeer::Answer {
        if (cmd.at(0) == "SYNC") {
            ++syncs;
            return {"$100000\r\nREDIS0009", true};
        }
        if (cmd.at(0) == "INFO") {
            const std::string info = "rdb_last_bgsave_status:ok\r\n";
            return {std::string("$") + std::to_string(info.size()) + "\r\n" + info + "\r\n"};
        }
        return {cmd.at(0) == "PING" ? "+PONG\r\n" : "+OK\r\n"};
    });
    const auto began = std::chrono::steady_clock::now();
    Tool tool(source.addr(), target->addr(), {"--retry-for=15s"});
    EXPECT_EQ(tool.proc->waitExit(40s), 1) << tool.proc->log();
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::string log = stripStamps(tool.proc->log());
    std::cout << "[ figures ] dropped transfers: " << syncs.load() << " SYNCs in " << secs << " s, "
              << linesWith(log, "") << " log lines\n";
    // At 0, 1, 3 and 7 s, and perhaps one more right at --retry-for's end.
    EXPECT_GE(syncs.load(), 4);
    EXPECT_LE(syncs.load(), 5);
    const size_t failures = linesWith(log, "failed: full sync from");
    EXPECT_GE(failures + 1, static_cast<size_t>(syncs.load())) << log;
    EXPECT_LE(failures, static_cast<size_t>(syncs.load())) << log;
    for (const char* wait : {"the next in 1s", "the next in 2s", "the next in 4s"})
        EXPECT_EQ(linesWith(log, wait), 1u) << wait << "\n" << log;
    const std::string last = log.substr(log.rfind('\n', log.size() - 2) + 1);
    EXPECT_EQ(last.rfind("quorel sync: waited 15s for", 0), 0u) << log;
}

// A real source whose snapshot child fails every time (its directory gone, diskful
// replication): three copies, then one line naming the cause.
TEST(QuorelSourceSessionFaults, SnapshotChildFails) {
    TempDir dir;
    const std::string gone = dir.path() + "/gone";
    ASSERT_EQ(::mkdir(gone.c_str(), 0700), 0);
    auto source = startServer({"--repl-diskless-sync", "no", "--dir", gone});
    auto target = startServer();
    ASSERT_TRUE(source && target);
    RespClient(source->addr()).call({"SET", "k", "v"});
    ASSERT_EQ(::rmdir(gone.c_str()), 0);
    Tool tool(source->addr(), target->addr(), {"--retry-for=10m"});
    EXPECT_EQ(tool.proc->waitExit(60s), 1) << tool.proc->log();
    std::string log = stripStamps(tool.proc->log());
    const std::string last = log.substr(log.rfind('\n', log.size() - 2) + 1);
    EXPECT_NE(last.find("failed 3 full copies in a row the same way"), std::string::npos) << log;
    EXPECT_NE(last.find("rdb_last_bgsave_status:err"), std::string::npos) << log;
    EXPECT_EQ(countersOf(source->addr()).full, 3) << infoOf(source->addr(), "stats");
    std::cout << "[ figures ] failing snapshot child: " << countersOf(source->addr()).full
              << " full syncs on the source before the tool ended\n";
}
