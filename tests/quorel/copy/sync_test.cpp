// End to end: the built tool copies real servers, follows their writes, and fails cleanly.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "escape.h"
#include "keys/own_keys.h"
#include "resp.h"
#include "support/eventually.h"
#include "support/proc.h"
#include "support/redis.h"
#include "support/resp_client.h"
#include "support/resp_peer.h"
#include "wire/hash_slot.h"

namespace {

using namespace std::chrono_literals;

std::string join(const std::vector<Reply>& els) {
    std::string s;
    for (const auto& e : els) {
        s += e.type == Reply::Type::Integer ? std::to_string(e.integer) : e.str;
        s += e.type == Reply::Type::Array ? "[" + join(e.elements) + "]" : "";
        s += '\x1f';
    }
    return s;
}

// A key's type and content in a form that does not depend on its encoding or element order.
std::string describe(RespClient& c, const std::string& key) {
    std::string type = c.call({"TYPE", key}).str;
    std::vector<std::string> parts;
    auto add = [&](const Reply& r) {
        for (const auto& e : r.elements) parts.push_back(e.str);
    };
    if (type == "string") {
        return type + ":" + c.call({"GET", key}).str;
    } else if (type == "list") {
        return type + ":" + join(c.call({"LRANGE", key, "0", "-1"}).elements);
    } else if (type == "set") {
        add(c.call({"SMEMBERS", key}));
    } else if (type == "zset") {
        return type + ":" + join(c.call({"ZRANGE", key, "0", "-1", "WITHSCORES"}).elements);
    } else if (type == "hash") {
        Reply r = c.call({"HGETALL", key});
        for (size_t i = 0; i + 1 < r.elements.size(); i += 2) {
            parts.push_back(r.elements[i].str + "=" + r.elements[i + 1].str);
        }
    } else if (type == "stream") {
        return type + ":" + join(c.call({"XRANGE", key, "-", "+"}).elements) + "|" +
               join(c.call({"XINFO", "GROUPS", key}).elements) + "|" +
               join(c.call({"XPENDING", key, "g1"}).elements);
    }
    std::sort(parts.begin(), parts.end());
    std::string s = type + ":";
    for (const auto& p : parts) s += p + '\x1f';
    return s;
}

// Writes every kind of value the snapshot can hold; `at` picks the connection for a key.
template <class At>
void fill(At at, const std::string& tag) {
    auto k = [&](const std::string& name) { return name + "{" + tag + "}"; };
    std::string big(5000, 'z');
    std::vector<std::vector<std::string>> cmds = {
        {"SET", k("int"), "12345"},
        {"SET", k("str"), "hello world"},
        {"SET", k("big"), big},
        {"SET", std::string("bin\0\xff", 5) + k(""), std::string("\x01\x02\0", 3)},
        {"SET", k("ttl"), "v", "PX", "3600000"},
        {"RPUSH", k("list"), "a", "b", "1", "2"},
        {"SADD", k("intset"), "1", "2", "300", "-5"},
        {"SADD", k("set"), "x", "y", "z"},
        {"ZADD", k("zset"), "1", "a", "2.5", "b", "-3", "c"},
        {"HSET", k("hash"), "f1", "v1", "f2", "2"},
        {"XADD", k("stream"), "1-1", "f", "v"},
        {"XADD", k("stream"), "2-1", "f", "w", "g", "x"},
        {"XGROUP", "CREATE", k("stream"), "g1", "0"},
        {"XREADGROUP", "GROUP", "g1", "c1", "COUNT", "1", "STREAMS", k("stream"), ">"},
        {"PFADD", k("hll"), "a", "b", "c"},
    };
    std::vector<std::string> largeList{"RPUSH", k("biglist")}, largeSet{"SADD", k("bigset")},
        largeZ{"ZADD", k("bigzset")}, largeH{"HSET", k("bighash")};
    for (int i = 0; i < 600; ++i) {
        std::string v =
            "member-" + std::to_string(i) + std::string(static_cast<size_t>(i % 40), 'q');
        largeList.push_back(v);
        largeSet.push_back(v);
        largeZ.push_back(std::to_string(i * 0.5));
        largeZ.push_back(v);
        largeH.push_back(v);
        largeH.push_back(std::to_string(i));
    }
    cmds.insert(cmds.end(),
                {largeList, largeSet, largeZ, largeH, {"PEXPIRE", k("bighash"), "7200000"}});
    for (const auto& c : cmds) {
        Reply r = at(c[1] == "CREATE" || c[1] == "GROUP" ? (c[1] == "CREATE" ? c[2] : c[7]) : c[1])
                      .call(c);
        EXPECT_FALSE(r.isError()) << c[0] << ": " << r.str;
    }
}

// Every key of a server with its description and TTL, the tool's own left out.
std::map<std::string, std::pair<std::string, int64_t>> contents(RespClient& c) {
    std::map<std::string, std::pair<std::string, int64_t>> out;
    std::string cursor = "0";
    do {
        Reply r = c.call({"SCAN", cursor, "COUNT", "1000"});
        cursor = r.elements.at(0).str;
        for (const auto& k : r.elements.at(1).elements) {
            if (parseOwnKeyName(k.str).kind != OwnKeyName::Kind::User) continue;
            out[k.str] = {describe(c, k.str), c.call({"PTTL", k.str}).integer};
        }
    } while (cursor != "0");
    return out;
}

void expectSameContents(std::map<std::string, std::pair<std::string, int64_t>> src,
                        std::map<std::string, std::pair<std::string, int64_t>> dst) {
    ASSERT_EQ(src.size(), dst.size());
    for (const auto& [key, v] : src) {
        auto it = dst.find(key);
        ASSERT_NE(it, dst.end()) << printable(key);
        EXPECT_TRUE(it->second.first == v.first)
            << printable(key) << ": " << printable(it->second.first, 300) << " vs "
            << printable(v.first, 300);
        if (v.second < 0) {
            EXPECT_EQ(it->second.second, v.second) << printable(key);
        } else {
            EXPECT_NEAR(static_cast<double>(it->second.second), static_cast<double>(v.second),
                        30000)
                << printable(key);
        }
    }
}

}  // namespace

// One real 3-master, 3-replica cluster as the source for the whole suite.
class QuorelSyncCluster : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        std::string why;
        cluster_ = RedisCluster::start(3, 1, &why).release();
        ASSERT_NE(cluster_, nullptr) << why;
        for (const auto& n : cluster_->nodes) {
            RespClient c(n->addr());
            Reply role = c.call({"ROLE"});
            (role.elements.at(0).str == "master" ? masters_ : replicas_).push_back(n->addr());
        }
        ASSERT_EQ(masters_.size(), 3u);
        // Slot owners, so every key goes straight to its master.
        RespClient seed(cluster_->seedAddr());
        for (const auto& range : seed.call({"CLUSTER", "SLOTS"}).elements) {
            std::string addr = range.elements.at(2).elements.at(0).str + ":" +
                               std::to_string(range.elements.at(2).elements.at(1).integer);
            for (int64_t s = range.elements.at(0).integer; s <= range.elements.at(1).integer; ++s) {
                owner_[static_cast<size_t>(s)] = addr;
            }
        }
        std::map<std::string, std::unique_ptr<RespClient>> conns;
        for (const auto& m : masters_) conns[m] = std::make_unique<RespClient>(m);
        for (int t = 0; t < 24; ++t) {
            char tag[16];  // not "t" + to_string(t), which trips a false -Wrestrict in g++ 12
            std::snprintf(tag, sizeof tag, "t%d", t);
            fill([&](const std::string& key) -> RespClient& { return *conns[ownerOf(key)]; }, tag);
        }
        // The replicas must hold everything before a copy is taken from them.
        for (const auto& m : masters_) conns[m]->call({"WAIT", "1", "10000"});
    }
    static void TearDownTestSuite() {
        delete cluster_;
        cluster_ = nullptr;
    }

    static std::string ownerOf(const std::string& key) {
        return owner_[static_cast<size_t>(keyHashSlot(key))];
    }
    static std::map<std::string, std::pair<std::string, int64_t>> contentsOf(
        const std::vector<std::string>& nodes) {
        std::map<std::string, std::pair<std::string, int64_t>> all;
        for (const auto& m : nodes) {
            RespClient c(m);
            c.call({"READONLY"});  // a replica answers reads itself instead of redirecting
            all.merge(contents(c));
        }
        return all;
    }

    // Writes, deletes and expiries on the source show up on the target.
    static void expectFollows(RespClient& target, const std::string& tag) {
        RespClient src(ownerOf("{" + tag + "}"));
        auto k = [&](const std::string& n) { return n + "{" + tag + "}"; };
        src.call({"SET", k("live"), "1"});
        src.call({"DEL", k("str")});
        src.call({"PEXPIRE", k("int"), "300"});
        src.call({"EVAL", "redis.call('INCR', KEYS[1]); redis.call('RPUSH', KEYS[2], 'x')", "2",
                  k("counter"), k("list")});
        EXPECT_TRUE(eventually([&] {
            return target.call({"GET", k("live")}).str == "1" &&
                   target.call({"EXISTS", k("str")}).integer == 0 &&
                   target.call({"EXISTS", k("int")}).integer == 0 &&
                   target.call({"GET", k("counter")}).str == "1" &&
                   target.call({"LLEN", k("list")}).integer == 5;
        }));
    }

    static inline RedisCluster* cluster_ = nullptr;
    static inline std::vector<std::string> masters_, replicas_;
    static inline std::vector<std::string> owner_ = std::vector<std::string>(16384);
};

// One tool per master, as the manager starts them, in both handshake forms and with the spill
// buffer; then the same from the replicas, whose snapshots come length-prefixed from disk.
TEST_F(QuorelSyncCluster, CopiesEveryShardAndFollowsWrites) {
    std::string why;
    for (bool fromReplicas : {false, true}) {
        SCOPED_TRACE(fromReplicas ? "from replicas" : "from masters");
        auto target = RedisServer::start({}, &why);
        ASSERT_TRUE(target) << why;
        const auto& sources = fromReplicas ? replicas_ : masters_;
        if (fromReplicas) {
            for (const auto& r : sources)
                RespClient(r).call({"CONFIG", "SET", "repl-diskless-sync", "no"});
        }
        // Compared with the nodes copied: a replica's stream groups may differ from its
        // master's (it does not know the entries-read count).
        auto before = contentsOf(sources);
        std::vector<std::unique_ptr<TempDir>> dirs;
        std::vector<std::unique_ptr<BackgroundProcess>> tools;
        std::vector<int> ports;
        for (size_t i = 0; i < sources.size(); ++i) {
            dirs.push_back(std::make_unique<TempDir>());
            ports.push_back(freePort());
            std::vector<std::string> argv = {QUOREL_BIN,
                                             "sync",
                                             "--from=" + sources[i],
                                             "--target=" + target->addr(),
                                             "--httpport=" + std::to_string(ports.back()),
                                             "--pidfile=" + dirs.back()->path() + "/pid"};
            if (i == 0) argv.push_back("--psync");
            if (i == 1) argv.push_back("--sockfile=" + dirs.back()->path() + "/spill");
            tools.push_back(std::make_unique<BackgroundProcess>(argv, dirs.back()->path()));
        }
        for (auto& t : tools) ASSERT_TRUE(t->waitFor("sync rdb done", 1, 60s)) << t->log();
        RespClient tc(target->addr());
        expectSameContents(before, contents(tc));
        expectFollows(tc, fromReplicas ? "t1" : "t0");

        auto stats = runProcess({"curl", "-s", "127.0.0.1:" + std::to_string(ports[0]) + "/stats"});
        EXPECT_NE(stats.out.find("\"phase\":\"incremental\""), std::string::npos) << stats.out;
        EXPECT_NE(stats.out.find("\"keys_failed\":0"), std::string::npos) << stats.out;
        std::string pid = readText(dirs[0]->path() + "/pid");
        ASSERT_FALSE(pid.empty());
        EXPECT_NE(readText("/proc/" + pid.substr(0, pid.size() - 1) + "/cmdline")
                      .find(std::to_string(ports[0])),
                  std::string::npos);
        for (auto& t : tools) EXPECT_EQ(t->log().find("failed:"), std::string::npos) << t->log();
    }
}

// The manager with the built tool first on PATH, from the masters and from their first
// replicas: three shards finish, the target matches the source and follows its writes.
TEST_F(QuorelSyncCluster, UnderTheManager) {
    std::string why;
    for (std::string role : {"master", "slave"}) {
        SCOPED_TRACE(role);
        auto target = RedisServer::start({}, &why);
        ASSERT_TRUE(target) << why;
        auto before = contentsOf(role == "master" ? masters_ : replicas_);
        TempDir dir;
        std::string path = std::filesystem::path(QUOREL_BIN).parent_path().string() + ":" +
                           (getenv("PATH") ? getenv("PATH") : "");
        BackgroundProcess manager({SHARDHERD_BIN, "--from=" + cluster_->seedAddr(),
                                   "--target=" + target->addr(), "--sync-role=" + role,
                                   "--sync-parallel=3", "--httpport=" + std::to_string(freePort())},
                                  dir.path(), {"PATH=" + path});
        if (manager.waitExit(3s) >= 0 && manager.log().find("quorel sync") == std::string::npos) {
            GTEST_SKIP() << "this build's manager does not launch shards yet:\n" << manager.log();
        }
        ASSERT_TRUE(manager.waitFor("is sync is finished, syncing incremental data", 3, 90s))
            << manager.log();
        RespClient tc(target->addr());
        expectSameContents(before, contents(tc));
        expectFollows(tc, role == "master" ? "t2" : "t3");
    }
}

// Filters, database mapping and a refused key: only the chosen keys arrive, and a key the
// target already holds costs that key alone.
TEST_F(QuorelSyncCluster, FiltersAndRefusedKeys) {
    std::string why;
    auto target = RedisServer::start({}, &why);
    ASSERT_TRUE(target) << why;
    RespClient tc(target->addr());
    std::string master = ownerOf("{t5}");
    int slot = keyHashSlot("{t5}");
    tc.call({"SELECT", "4"});
    tc.call({"SET", "str{t5}", "already here"});
    TempDir dir;
    BackgroundProcess tool({QUOREL_BIN, "sync", "--from=" + master, "--target=" + target->addr(),
                            "--filterkey=str{|list{|int{",
                            "--filterslots=" + std::to_string(slot) + "|1", "--targetdb=4"},
                           dir.path());
    ASSERT_TRUE(tool.waitFor("sync rdb done", 1, 60s)) << tool.log();
    EXPECT_NE(tool.log().find("restore key \"str{t5}\" failed: the target already holds the key"),
              std::string::npos)
        << tool.log();
    EXPECT_NE(tool.log().find("2 keys restored"), std::string::npos) << tool.log();
    EXPECT_EQ(tc.call({"DBSIZE"}).integer, 3);  // str, list and int of {t5} only
    EXPECT_EQ(tc.call({"GET", "str{t5}"}).str, "already here");
    RespClient src(master);
    src.call({"SET", "list{t5}x", "in"});
    src.call({"SET", "other{t5}", "out"});
    src.call({"DEL", "other{t5}", "int{t5}"});
    EXPECT_TRUE(eventually([&] {
        return tc.call({"GET", "list{t5}x"}).str == "in" &&
               tc.call({"EXISTS", "int{t5}"}).integer == 0;
    }));
    EXPECT_EQ(tc.call({"EXISTS", "other{t5}"}).integer, 0);
    RespClient(target->addr()).call({"SELECT", "0"});
    RespClient db0(target->addr());
    EXPECT_EQ(userKeys(db0), 0);
}

namespace {

// A source that takes the handshake, sends the snapshot header and half the payload, then
// closes the connection.
RespPeer::Handler halfSnapshot(std::string header, std::string half) {
    return [header, half](const RespPeer::Command& cmd, size_t) -> RespPeer::Answer {
        if (cmd.at(0) == "SYNC" || cmd.at(0) == "PSYNC") return {header + "\r\n" + half, true};
        return {cmd.at(0) == "PING" ? "+PONG\r\n" : "+OK\r\n"};
    };
}

}  // namespace

// Nothing is claimed as done when the copy cannot finish: a clear line, a non-zero status.
// Function libraries are no keys, but a copy without them breaks every FCALL on the target.
TEST(QuorelSyncStandalone, CopiesFunctionLibraries) {
    std::string why;
    auto source = RedisServer::start({}, &why);
    ASSERT_TRUE(source) << why;
    auto target = RedisServer::start({}, &why);
    ASSERT_TRUE(target) << why;
    RespClient sc(source->addr());
    Reply loaded = sc.call({"FUNCTION", "LOAD",
                            "#!lua name=shardlib\n"
                            "redis.register_function('hello', function() return 'hi' end)"});
    ASSERT_EQ(loaded.str, "shardlib");
    sc.call({"SET", "k", "v"});
    TempDir dir;
    BackgroundProcess tool(
        {QUOREL_BIN, "sync", "--from=" + source->addr(), "--target=" + target->addr()}, dir.path());
    ASSERT_TRUE(tool.waitFor("sync rdb done", 1, 60s)) << tool.log();
    RespClient tc(target->addr());
    EXPECT_EQ(tc.call({"FCALL", "hello", "0"}).str, "hi") << tool.log();
    EXPECT_EQ(tc.call({"GET", "k"}).str, "v");
}

TEST(QuorelSyncFailures, ClearErrorAndNoMarker) {
    std::string why;
    auto target = RedisServer::start({}, &why);
    ASSERT_TRUE(target) << why;
    RedisServer::Options so;
    so.password = "right-pass";
    auto secured = RedisServer::start(so, &why);
    ASSERT_TRUE(secured) << why;
    RespClient sc(secured->addr(), "right-pass");
    for (int i = 0; i < 2000; ++i)
        sc.call({"SET", "key:" + std::to_string(i), std::string(100, 'v')});
    sc.call({"SAVE"});
    std::string rdb = readText(secured->dir() + "/dump.rdb");
    ASSERT_GT(rdb.size(), 10000u);
    std::string half = rdb.substr(0, rdb.size() / 2);
    RespPeer cutLen(halfSnapshot("$" + std::to_string(rdb.size()), half));
    RespPeer cutMarked(halfSnapshot("$EOF:" + std::string(40, 'e'), half));

    struct Case {
        std::string name, from, target, password, want;
    } cases[] = {
        {"target down", secured->addr(), "127.0.0.1:" + std::to_string(freePort()), "right-pass",
         "target: connect 127.0.0.1:"},
        {"wrong password", secured->addr(), target->addr(), "Wr0ng-Pw", "AUTH refused: WRONGPASS"},
        {"no password", secured->addr(), target->addr(), "", "PING refused: NOAUTH"},
        {"cut, length form", cutLen.addr(), target->addr(), "",
         "source " + cutLen.addr() + " closed the connection"},
        {"cut, end-mark form", cutMarked.addr(), target->addr(), "",
         "source " + cutMarked.addr() + " closed the connection"},
    };
    for (const auto& c : cases) {
        // No retries: a source cut short would otherwise be tried again for minutes.
        std::vector<std::string> argv = {QUOREL_BIN, "sync", "--from=" + c.from,
                                         "--target=" + c.target, "--retry-for=0"};
        if (!c.password.empty()) argv.push_back("--password=" + c.password);
        ProcResult r = runProcess(argv, "", {}, 30);
        EXPECT_EQ(r.status, 1) << c.name << "\n" << r.err;
        EXPECT_NE(r.err.find(c.want), std::string::npos) << c.name << "\n" << r.err;
        EXPECT_EQ(r.err.find("sync rdb done"), std::string::npos) << c.name << "\n" << r.err;
        if (!c.password.empty()) {
            EXPECT_EQ(r.err.find(c.password), std::string::npos) << c.name;
        }
    }
}

TEST(QuorelSyncFailures, UsageErrors) {
    struct Case {
        std::vector<std::string> args;
        std::string want;
    } cases[] = {
        {{"sync", "--target=127.0.0.1:1"}, "quorel sync: missing --from=<host:port>\n"},
        {{"sync", "--from=127.0.0.1:1"}, "quorel sync: missing --target=<host:port>\n"},
        {{"sync", "--from=a:1", "--target=b:1", "--bogus"},
         "quorel sync: unknown option --bogus\n"},
        {{"copy"}, "quorel: usage: quorel sync"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {QUOREL_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ProcResult r = runProcess(argv);
        EXPECT_EQ(r.status, 2) << r.err;
        std::string err = stripStamps(r.err);
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_EQ(err.rfind(c.want, 0), 0u) << err;
    }
}

// Once copying, losing the source with no time allowed to get it back ends the tool with the
// reason, so the manager sees the shard end.
TEST(QuorelSyncFailures, LostSourceEndsTheTool) {
    std::string why;
    auto source = RedisServer::start({}, &why);
    ASSERT_TRUE(source) << why;
    auto target = RedisServer::start({}, &why);
    ASSERT_TRUE(target) << why;
    RespClient(source->addr()).call({"SET", "k", "v"});
    TempDir dir;
    BackgroundProcess tool({QUOREL_BIN, "sync", "--psync", "--from=" + source->addr(),
                            "--target=" + target->addr(), "--retry-for=0"},
                           dir.path());
    ASSERT_TRUE(tool.waitFor("sync rdb done", 1, 30s)) << tool.log();
    source->stop();
    EXPECT_EQ(tool.waitExit(10s), 1) << tool.log();
    EXPECT_NE(tool.log().find("lost the source " + source->addr() + ": source " + source->addr() +
                              " closed the connection"),
              std::string::npos)
        << tool.log();
}

// Losing the target with no time allowed to get it back ends the tool with the reason as its
// last line, also while the source has nothing to send and the tool waits on it, whether it
// reads the source directly or through the spill file.
TEST(QuorelSyncFailures, LostTargetEndsTheTool) {
    std::string why;
    auto source = RedisServer::start({}, &why);
    ASSERT_TRUE(source) << why;
    RespClient sc(source->addr());
    sc.call({"SET", "k", "v"});
    // No keep-alive from the source while the tool waits.
    sc.call({"CONFIG", "SET", "repl-ping-replica-period", "60"});
    for (bool spill : {false, true}) {
        SCOPED_TRACE(spill ? "spill file" : "socket");
        RespPeer target([](const RespPeer::Command& cmd, size_t) -> RespPeer::Answer {
            return {cmd.at(0) == "PING" ? "+PONG\r\n" : "+OK\r\n"};
        });
        TempDir dir;
        std::vector<std::string> argv = {QUOREL_BIN, "sync", "--from=" + source->addr(),
                                         "--target=" + target.addr(), "--retry-for=0"};
        if (spill) argv.push_back("--sockfile=" + dir.path() + "/spill");
        BackgroundProcess tool(argv, dir.path());
        ASSERT_TRUE(tool.waitFor("sync rdb done", 1, 30s)) << tool.log();
        target.closeClient();
        EXPECT_EQ(tool.waitExit(10s), 1) << tool.log();
        std::string log = stripStamps(tool.log());
        const std::string last = "quorel sync: waited 0s for the target " + target.addr() +
                                 " to come back, in vain; last: target " + target.addr() +
                                 " closed the connection\n";
        ASSERT_GE(log.size(), last.size()) << log;
        EXPECT_EQ(log.substr(log.size() - last.size()), last) << log;
    }
}

namespace {

// A snapshot with no key at all, its checksum left out (zero), as servers may write it.
const std::string kEmptySnapshot = std::string("REDIS0009\xff", 10) + std::string(8, '\0');

// A source that takes the handshake and answers SYNC with the header line and then the bytes
// given (the snapshot and what follows it); acknowledgements get no answer, as from a server.
RespPeer::Handler fakeSource(std::string header, std::string bytes) {
    return [header, bytes](const RespPeer::Command& cmd, size_t) -> RespPeer::Answer {
        if (cmd.at(0) == "SYNC") return {header + "\r\n" + bytes};
        if (cmd.at(0) == "PING") return {"+PONG\r\n"};
        if (cmd.at(0) == "REPLCONF" && cmd.at(1) == "ACK") return {};
        return {"+OK\r\n"};
    };
}

RespPeer::Handler fakeSource(std::string stream) {
    return fakeSource("$" + std::to_string(kEmptySnapshot.size()), kEmptySnapshot + stream);
}

// The lines of a log that hold text.
size_t linesWith(const std::string& log, const std::string& text) {
    size_t n = 0;
    std::stringstream ss(log);
    for (std::string l; std::getline(ss, l);) n += l.find(text) != std::string::npos;
    return n;
}

std::unique_ptr<RedisServer> startServer(std::vector<std::string> extra = {}) {
    std::string why;
    RedisServer::Options o;
    o.extra = std::move(extra);
    o.extra.insert(o.extra.end(), {"--repl-diskless-sync-delay", "0"});
    auto s = RedisServer::start(o, &why);
    EXPECT_TRUE(s) << why;
    return s;
}

// The value after name in an INFO text, up to the next comma or line end.
std::string infoField(const std::string& info, const std::string& name) {
    size_t at = info.find(name);
    if (at == std::string::npos) return "";
    at += name.size();
    return info.substr(at, info.find_first_of(",\r\n", at) - at);
}

std::string statsOf(int port) {
    return runProcess({"curl", "-s", "127.0.0.1:" + std::to_string(port) + "/stats"}).out;
}

}  // namespace

// Keys, command names and error texts are outside text: whatever they hold, the only line
// with the done marker is the tool's own, once the copy is over.
TEST(QuorelSyncMarker, OutsideTextNeverFakesTheMarker) {
    auto source = startServer();
    auto target = startServer();
    ASSERT_TRUE(source && target);
    // Keys the target already holds are refused (no --rewrite), and the refusal names them.
    for (std::string key : {"x sync rdb done", "sync rdb done"}) {
        RespClient(source->addr()).call({"SET", key, "from the source"});
        RespClient(target->addr()).call({"SET", key, "already here"});
    }
    {
        TempDir dir;
        BackgroundProcess tool(
            {QUOREL_BIN, "sync", "--from=" + source->addr(), "--target=" + target->addr()},
            dir.path());
        ASSERT_TRUE(tool.waitFor("keys restored", 1, 30s)) << tool.log();
        EXPECT_EQ(linesWith(tool.log(), "restore key \""), 2u) << tool.log();
        EXPECT_EQ(linesWith(tool.log(), "sync rdb done"), 1u) << tool.log();
    }
    // A command the target does not know is not sent, and the line that says so names it; a bad
    // SELECT ends the tool with its argument in the reason.
    struct Case {
        std::string stream;
        std::string line;  // the line that shows the outside text
        bool ends;
    } cases[] = {
        {encodeCommand({"SELECT", "0"}) + encodeCommand({"x sync rdb done", "k"}),
         "a command the target lacks", false},
        {encodeCommand({"SELECT", "sync rdb done"}), "bad SELECT", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        RespPeer fake(fakeSource(c.stream));
        TempDir dir;
        BackgroundProcess tool(
            {QUOREL_BIN, "sync", "--from=" + fake.addr(), "--target=" + target->addr()},
            dir.path());
        if (c.ends) {
            EXPECT_EQ(tool.waitExit(30s), 1) << tool.log();
        } else {
            EXPECT_TRUE(tool.waitFor(c.line, 1, 30s)) << tool.log();
        }
        EXPECT_EQ(linesWith(tool.log(), c.line), 1u) << tool.log();
        EXPECT_EQ(linesWith(tool.log(), "sync rdb done"), 1u) << tool.log();
    }
}

// A source announcing more snapshot bytes than it sends (past a small slack) would have the
// tool skip the command stream as padding: a protocol error instead.
TEST(QuorelSyncFailures, AnnouncedLengthFarPastTheSnapshot) {
    auto target = startServer();
    ASSERT_TRUE(target);
    const std::string stream = encodeCommand({"SET", "after", "1"});
    struct Case {
        std::string header;
        std::string padding;
        int status;  // -1: still running, with the stream applied
        std::string log;
    } cases[] = {
        // Named at the header already: no server holds that much.
        {"$4611686018427387904", "", 1, "4611686018427387904 bytes, more than any server holds"},
        {"$" + std::to_string(kEmptySnapshot.size() + 2000), std::string(2000, '\0'), 1,
         "2000 past the snapshot's end"},
        {"$" + std::to_string(kEmptySnapshot.size() + 5), std::string(5, '\0'), -1,
         "skipping 5 bytes after the snapshot's end"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        RespClient(target->addr()).call({"FLUSHALL"});
        RespPeer source(fakeSource(c.header, kEmptySnapshot + c.padding + stream));
        TempDir dir;
        BackgroundProcess tool(
            {QUOREL_BIN, "sync", "--from=" + source.addr(), "--target=" + target->addr()},
            dir.path());
        if (c.status < 0) {
            RespClient tc(target->addr());
            EXPECT_TRUE(eventually([&] { return tc.call({"GET", "after"}).str == "1"; }, 10s));
            EXPECT_TRUE(tool.running());
        } else {
            EXPECT_EQ(tool.waitExit(40s), c.status) << tool.log();
        }
        EXPECT_NE(tool.log().find(c.log), std::string::npos) << tool.log();
    }
}

// The tool's replication offset is the source's: after the copy and some writes the source
// lists it at master_repl_offset and WAIT counts it, whether it asked with SYNC or PSYNC.
TEST(QuorelSyncOffset, MatchesTheSourceInBothModes) {
    for (bool psync : {false, true}) {
        SCOPED_TRACE(psync ? "PSYNC" : "SYNC");
        auto source = startServer();
        auto target = startServer();
        ASSERT_TRUE(source && target);
        RespClient sc(source->addr());
        // Some history first, so that the offset the copy starts at is far from 0.
        (void)runProcess({"redis-cli", "-p", std::to_string(source->port()), "--replica"}, "", {},
                         1.0);
        for (int i = 0; i < 200; ++i) sc.call({"SET", "before:" + std::to_string(i), "v"});
        std::string offset = infoField(sc.call({"INFO", "replication"}).str, "master_repl_offset:");
        ASSERT_GT(std::stoll("0" + offset), 1000) << offset;
        TempDir dir;
        std::vector<std::string> argv = {QUOREL_BIN, "sync", "--from=" + source->addr(),
                                         "--target=" + target->addr()};
        if (psync) argv.push_back("--psync");
        BackgroundProcess tool(argv, dir.path());
        ASSERT_TRUE(tool.waitFor("sync rdb done", 1, 30s)) << tool.log();
        for (int i = 0; i < 20; ++i) sc.call({"SET", "after:" + std::to_string(i), "v"});
        EXPECT_EQ(sc.call({"WAIT", "1", "10000"}).integer, 1);
        EXPECT_TRUE(eventually(
            [&] {
                std::string info = sc.call({"INFO", "replication"}).str;
                return infoField(info, "connected_slaves:") == "1" &&
                       infoField(info, ",offset=") == infoField(info, "master_repl_offset:");
            },
            10s))
            << sc.call({"INFO", "replication"}).str;
    }
}

// A target with fewer databases than the source: keys and commands for a database it lacks
// are skipped and counted, one line per database, and none lands in another database.
class QuorelSyncDatabases : public testing::Test {
  protected:
    // The target as it is, or with CONFIG taken away, so that the count comes from SELECT.
    static std::vector<std::vector<std::string>> targetKinds() {
        return {{}, {"--rename-command", "CONFIG", ""}};
    }
};

TEST_F(QuorelSyncDatabases, SnapshotKeys) {
    auto source = startServer({"--databases", "32"});
    ASSERT_TRUE(source);
    RespClient sc(source->addr());
    sc.call({"SET", "k", "db0"});
    sc.call({"SELECT", "20"});
    sc.call({"SET", "k", "db20"});
    sc.call({"SET", "only20", "x"});
    for (const auto& kind : targetKinds()) {
        SCOPED_TRACE(kind.empty() ? "CONFIG" : "SELECT probe");
        auto target = startServer(kind);
        ASSERT_TRUE(target);
        int port = freePort();
        TempDir dir;
        BackgroundProcess tool(
            {QUOREL_BIN, "sync", "--from=" + source->addr(), "--target=" + target->addr(),
             "--rewrite", "--httpport=" + std::to_string(port)},
            dir.path());
        ASSERT_TRUE(tool.waitFor("sync rdb done", 1, 30s)) << tool.log();
        RespClient tc(target->addr());
        EXPECT_EQ(tc.call({"GET", "k"}).str, "db0");
        EXPECT_EQ(userKeys(tc), 1);
        EXPECT_EQ(linesWith(tool.log(), "has no database 20 (it has 16)"), 1u) << tool.log();
        EXPECT_NE(statsOf(port).find("\"keys_skipped\":2,"), std::string::npos) << statsOf(port);
        EXPECT_TRUE(tool.running()) << tool.log();
    }
}

TEST_F(QuorelSyncDatabases, TargetDbTheTargetLacks) {
    auto source = startServer();
    auto target = startServer();
    ASSERT_TRUE(source && target);
    RespClient sc(source->addr());
    sc.call({"SET", "k", "new"});
    RespClient(target->addr()).call({"SET", "k", "old"});
    int port = freePort();
    TempDir dir;
    BackgroundProcess tool(
        {QUOREL_BIN, "sync", "--from=" + source->addr(), "--target=" + target->addr(), "--rewrite",
         "--targetdb=20", "--httpport=" + std::to_string(port)},
        dir.path());
    ASSERT_TRUE(tool.waitFor("sync rdb done", 1, 30s)) << tool.log();
    sc.call({"SET", "k", "newer"});
    sc.call({"SET", "k2", "x"});
    EXPECT_TRUE(eventually(
        [&] { return statsOf(port).find("\"commands_skipped\":2,") != std::string::npos; }, 10s))
        << statsOf(port);
    EXPECT_NE(statsOf(port).find("\"keys_skipped\":1,"), std::string::npos) << statsOf(port);
    RespClient tc(target->addr());
    EXPECT_EQ(tc.call({"GET", "k"}).str, "old");
    EXPECT_EQ(userKeys(tc), 1);
    EXPECT_EQ(linesWith(tool.log(), "has no database 20 (it has 16)"), 1u) << tool.log();
    EXPECT_TRUE(tool.running()) << tool.log();
}

TEST_F(QuorelSyncDatabases, StreamCommands) {
    auto source = startServer({"--databases", "32"});
    ASSERT_TRUE(source);
    for (const auto& kind : targetKinds()) {
        SCOPED_TRACE(kind.empty() ? "CONFIG" : "SELECT probe");
        auto target = startServer(kind);
        ASSERT_TRUE(target);
        int port = freePort();
        TempDir dir;
        BackgroundProcess tool({QUOREL_BIN, "sync", "--from=" + source->addr(),
                                "--target=" + target->addr(), "--httpport=" + std::to_string(port)},
                               dir.path());
        ASSERT_TRUE(tool.waitFor("sync rdb done", 1, 30s)) << tool.log();
        RespClient sc(source->addr());
        for (int round = 0; round < 2; ++round) {
            sc.call({"SELECT", "20"});
            sc.call({"SET", "k", "db20"});
            sc.call({"SELECT", "21"});
            sc.call({"SET", "k", "db21"});
            sc.call({"SELECT", "0"});
            sc.call({"SET", "round", std::to_string(round)});
        }
        RespClient tc(target->addr());
        EXPECT_TRUE(eventually([&] { return tc.call({"GET", "round"}).str == "1"; }, 10s));
        EXPECT_EQ(tc.call({"EXISTS", "k"}).integer, 0);
        EXPECT_EQ(linesWith(tool.log(), "has no database 20 (it has 16)"), 1u) << tool.log();
        EXPECT_EQ(linesWith(tool.log(), "has no database 21 (it has 16)"), 1u) << tool.log();
        EXPECT_NE(statsOf(port).find("\"commands_skipped\":4,"), std::string::npos)
            << statsOf(port);
        EXPECT_TRUE(tool.running()) << tool.log();
        sc.call({"FLUSHALL"});
    }
}

// The command stream as reported: SELECT 99999, then a write that must not reach database 0.
TEST_F(QuorelSyncDatabases, StreamSelectFarPastTheEnd) {
    auto target = startServer();
    ASSERT_TRUE(target);
    RespPeer source(fakeSource(encodeCommand({"SELECT", "99999"}) +
                               encodeCommand({"SET", "k", "v"}) + encodeCommand({"SELECT", "0"}) +
                               encodeCommand({"SET", "after", "1"})));
    TempDir dir;
    BackgroundProcess tool(
        {QUOREL_BIN, "sync", "--from=" + source.addr(), "--target=" + target->addr()}, dir.path());
    RespClient tc(target->addr());
    EXPECT_TRUE(eventually(
        [&] {
            return tc.call({"GET", "after"}).str == "1";
        },
        10s))
        << tool.log();
    EXPECT_EQ(tc.call({"EXISTS", "k"}).integer, 0);
    EXPECT_EQ(linesWith(tool.log(), "has no database 99999 (it has 16)"), 1u) << tool.log();
    EXPECT_TRUE(tool.running()) << tool.log();
}

// Nothing goes out behind a SELECT before its answer: a target that refuses it (here one that
// claims 16 databases but takes only database 0) gets nothing after it.
TEST_F(QuorelSyncDatabases, NothingFollowsAnUnansweredSelect) {
    auto source = startServer();
    ASSERT_TRUE(source);
    RespClient sc(source->addr());
    for (int i = 0; i < 50; ++i) sc.call({"SET", "zero:" + std::to_string(i), "v"});
    sc.call({"SELECT", "1"});
    for (int i = 0; i < 50; ++i) sc.call({"SET", "one:" + std::to_string(i), "v"});
    RespPeer target([](const RespPeer::Command& cmd, size_t) -> RespPeer::Answer {
        if (cmd.at(0) == "PING") return {"+PONG\r\n"};
        if (cmd.at(0) == "CONFIG") return {"*2\r\n$9\r\ndatabases\r\n$2\r\n16\r\n"};
        if (cmd.at(0) == "SELECT" && cmd.at(1) != "0") return {"-ERR not here\r\n"};
        return {"+OK\r\n"};
    });
    TempDir dir;
    BackgroundProcess tool(
        {QUOREL_BIN, "sync", "--from=" + source->addr(), "--target=" + target.addr()}, dir.path());
    EXPECT_EQ(tool.waitExit(30s), 1) << tool.log();
    EXPECT_NE(tool.log().find("refused SELECT 1: ERR not here"), std::string::npos) << tool.log();
    auto sent = target.commands();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), (RespPeer::Command{"SELECT", "1"}));
}
