/*
 * Checks how the list of shards is obtained: by asking a seed node for its CLUSTER NODES text, by
 * splitting a given list, and by mapping single addresses. One fixture shares a real cluster and
 * compares the result with expectedShards, a separate reading of the same table. Single servers
 * supply genuine refusals, and RespPeer plays scripted replies and delays while recording the
 * commands it received. seedRun turns a run into the text a user would see, with the log lines
 * first and the final error last.
 */
#include "source.h"

#include "support/proc.h"
#include "support/redis.h"
#include "support/resp_peer.h"
#include "text.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// What a seed-mode run shows before it stops: the lines logged on the way, then the error
// that main logs last.
struct SeedRun {
    bool failed = false;
    std::string shown;
};

SeedRun seedRun(const std::string& addr, const std::string& password, const std::string& role) {
    testing::internal::CaptureStderr();
    auto r = getSourceAddrListByOne(addr, password, role);
    std::string log = stripStamps(testing::internal::GetCapturedStderr());
    // A failed call returns its error instead of logging it, so the message is appended with a
    // line feed to stand as the last line.
    return {!r.ok(), r.ok() ? log : log + r.err.msg + "\n"};
}

using Command = RespPeer::Command;

// The length counts bytes, so text with a NUL or line breaks inside is still one reply.
std::string bulk(const std::string& s) {
    return "$" + std::to_string(s.size()) + "\r\n" + s + "\r\n";
}

// Names the descriptors this process has open. The one opendir itself uses is left out, since it
// is closed again before the set is returned and could show up as a false difference.
std::set<std::string> openFds() {
    std::set<std::string> out;
    if (DIR* d = opendir("/proc/self/fd")) {
        std::string own = std::to_string(dirfd(d));
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] != '.' && e->d_name != own) out.insert(e->d_name);
        }
        closedir(d);
    }
    return out;
}

struct Expected {
    std::vector<std::string> addrs;
    std::vector<std::string> slotRanges;
};

// The shard list read straight off a CLUSTER NODES text: masters in table order, or the first
// slave line of each.
Expected expectedShards(const std::string& table, bool slaves) {
    std::vector<std::vector<std::string>> lines;
    for (const std::string& l : splitAll(table, '\n')) {
        if (!l.empty()) lines.push_back(splitFields(l));
    }
    auto addrOf = [](const std::vector<std::string>& f) { return f[1].substr(0, f[1].find('@')); };
    // Slot ranges start at the ninth field and are joined by commas: 0-100 and 200 give 0-100,200.
    // A node without slots gives an empty string.
    auto slotsOf = [](const std::vector<std::string>& f) {
        std::string s;
        for (size_t i = 8; i < f.size(); ++i) s += (i > 8 ? "," : "") + f[i];
        return s;
    };
    Expected out;
    for (const auto& m : lines) {
        // The fourth field holds the id of a node's master, or a dash if it has none, so slave
        // lines are passed over here.
        if (m[3] != "-") continue;
        const std::vector<std::string>* pick = &m;
        if (slaves) {
            pick = nullptr;
            for (const auto& s : lines) {
                if (s[3] == m[0]) {
                    pick = &s;
                    break;
                }
            }
            // One master without a slave empties the whole result, which the caller's check for
            // three addresses then reports.
            if (!pick) return {};
        }
        out.addrs.push_back(addrOf(*pick));
        // The ranges come from the master's line even when a slave's address was picked, since
        // slave lines list no slots.
        out.slotRanges.push_back(slotsOf(m));
    }
    return out;
}

std::vector<std::string> addrs(const ShardList& l) {
    std::vector<std::string> out;
    for (const auto& n : l) out.push_back(n->Addr);
    return out;
}

std::vector<std::string> slotRanges(const ShardList& l) {
    std::vector<std::string> out;
    for (const auto& n : l) out.push_back(n->SlotRange);
    return out;
}

}  // namespace

class SourceCluster : public testing::Test {
  protected:
    // One cluster serves the whole suite. It is held in static pointers because gtest builds a new
    // fixture object for each test.
    static void SetUpTestSuite() {
        std::string why;
        cluster_ = RedisCluster::start(3, 1, &why).release();
        if (!cluster_) startError_ = new std::string(why);
    }
    static void TearDownTestSuite() {
        delete cluster_;
        cluster_ = nullptr;
        delete startError_;
        startError_ = nullptr;
    }
    // startError_ is null while the cluster runs, but the operand after << is evaluated only when
    // the assertion fails, and then it is set.
    void SetUp() override { ASSERT_TRUE(cluster_) << *startError_; }

    static RedisCluster* cluster_;
    static std::string* startError_;
};
RedisCluster* SourceCluster::cluster_ = nullptr;
std::string* SourceCluster::startError_ = nullptr;

TEST_F(SourceCluster, ShardListsFollowTheNodeTable) {
    // Seeding from a replica must give the same answer as from a master.
    for (const auto& seed : {cluster_->nodes.front().get(), cluster_->nodes.back().get()}) {
        for (bool slaves : {false, true}) {
            SCOPED_TRACE(seed->addr() + (slaves ? " slave" : " master"));
            ShardList got =
                getSourceAddrListByOne(seed->addr(), "", slaves ? "slave" : "master").value;
            // Table order is part of the check, and nodes may print their tables in different
            // orders, so the expected list is read from the same seed that was asked.
            Expected want = expectedShards(seed->cli({"cluster", "nodes"}), slaves);
            // Keeps the comparisons below from passing on two empty lists.
            ASSERT_EQ(want.addrs.size(), 3u);
            EXPECT_EQ(addrs(got), want.addrs);
            EXPECT_EQ(slotRanges(got), want.slotRanges);
        }
    }
}

TEST_F(SourceCluster, ConnectionIsClosedAfterTheReply) {
    std::set<std::string> before = openFds();
    auto r = fetchClusterNodes(cluster_->seedAddr(), "");
    ASSERT_TRUE(r.ok()) << r.err.msg;
    EXPECT_NE(r.value.find("myself"), std::string::npos);
    EXPECT_EQ(openFds(), before);
}

TEST_F(SourceCluster, UnknownRoleIsFatal) {
    // Roles are matched with case, so Master is unknown although master is accepted.
    SeedRun r = seedRun(cluster_->seedAddr(), "", "Master");
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(r.shown, "unmatched sync role\n");
}

TEST(SourceSeed, PasswordAndServerErrors) {
    std::string why;
    RedisServer::Options withPass;
    withPass.cluster = true;
    withPass.password = "s3cret";
    auto guarded = RedisServer::start(withPass, &why);
    ASSERT_TRUE(guarded) << why;
    auto plain = RedisServer::start({}, &why);
    ASSERT_TRUE(plain) << why;

    struct Case {
        const char* name;
        std::string addr;
        std::string password;
        std::string errPrefix;
        long lines = 1;
    };
    const std::string failed = "get cluster nodes from ";
    const std::vector<Case> cases = {
        // A lone cluster node serves no slots: the request worked, the coverage check stops it.
        {"right password", guarded->addr(), "s3cret",
         "can't transform string() to int, err: parsing \"\": invalid syntax \n"
         "0 is not covered at this cluster , please check cluster status\n"
         "slot does not fill up the cluster \n",
         3},
        {"wrong password", guarded->addr(), "nope",
         failed + guarded->addr() + " failed, err:WRONGPASS "},
        {"missing password", guarded->addr(), "",
         failed + guarded->addr() + " failed, err:NOAUTH "},
        {"not a cluster", plain->addr(), "",
         failed + plain->addr() + " failed, err:ERR This instance has cluster support disabled"},
        {"password nobody asked for", plain->addr(), "x",
         failed + plain->addr() + " failed, err:ERR "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SeedRun r = seedRun(c.addr, c.password, "master");
        EXPECT_TRUE(r.failed);
        // Only the start is compared, since the rest of an error text is up to the server.
        EXPECT_EQ(r.shown.substr(0, c.errPrefix.size()), c.errPrefix) << r.shown;
        EXPECT_EQ(std::count(r.shown.begin(), r.shown.end(), '\n'), c.lines);
    }
}

TEST(SourceSeed, UnreachableOrMalformedSeed) {
    const std::string closed = "127.0.0.1:" + std::to_string(freePort());
    struct Case {
        std::string addr;
        std::string err;
    };
    const std::vector<Case> cases = {
        {closed, "Connection refused"},
        {"127.0.0.1", "address 127.0.0.1: missing port in address"},
        {"127.0.0.1:99999", "address 127.0.0.1:99999: invalid port"},
        {"[::1]6379", "address [::1]6379: missing port in address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.addr);
        SeedRun r = seedRun(c.addr, "", "master");
        EXPECT_TRUE(r.failed);
        EXPECT_EQ(r.shown, "get cluster nodes from " + c.addr + " failed, err:" + c.err + "\n");
    }
    // An IPv6 address as the node table writes it reaches the connection, like its bracketed
    // form does (whether this machine has IPv6 on loopback or not).
    const std::string port = std::to_string(freePort());
    // The bare form has to be split at its last colon: ::1:7000 is host ::1 and port 7000. Both
    // forms then fail on the same connection attempt, so their messages agree.
    auto bare = fetchClusterNodes("::1:" + port, "");
    auto bracketed = fetchClusterNodes("[::1]:" + port, "");
    EXPECT_FALSE(bare.ok());
    EXPECT_EQ(bare.err.msg, bracketed.err.msg);
    EXPECT_EQ(bare.err.msg.find("address"), std::string::npos) << bare.err.msg;
}

// The built manager logs a failed seed request as its last line and stops with status 1.
TEST(SourceSeed, ManagerStopsWithTheReason) {
    TempDir dir;
    const std::string closed = "127.0.0.1:" + std::to_string(freePort());
    // Runs the built program itself, so the last message and the exit status that seedRun can only
    // imitate are checked for real.
    ProcResult r = runProcess({SHARDHERD_BIN, "--from=" + closed, "-t", "t:1"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(stripStamps(r.err),
              "get cluster nodes from " + closed + " failed, err:Connection refused\n");
    EXPECT_EQ(r.out, "");
}

TEST(SourceRequest, RepliesAndWhatIsSent) {
    // These are the 13 bytes spelled out and the literal's closing NUL. Without an explicit length
    // the string would end at the first NUL, and the test is that the NUL, the %s and the line
    // break come back untouched.
    const std::string binary("a\0b%s\r\nline 2", 14);
    const Command clusterNodes = {"cluster", "nodes"};
    struct Case {
        const char* name;
        std::string password;
        std::vector<std::string> replies;
        std::string value;
        std::string err;
        // The exact commands the peer must have received, in order; a refused password must not be
        // followed by the nodes request.
        std::vector<Command> sent;
    };
    const std::vector<Case> cases = {
        {"bulk taken whole", "", {bulk(binary)}, binary, "", {clusterNodes}},
        {"status", "", {"+OK\r\n"}, "OK", "", {clusterNodes}},
        {"error text without dash",
         "",
         {"-ERR no cluster\r\n"},
         "",
         "ERR no cluster",
         {clusterNodes}},
        {"empty error", "", {"-\r\n"}, "", "empty error reply", {clusterNodes}},
        {"array",
         "",
         {"*2\r\n$1\r\na\r\n$1\r\nb\r\n"},
         "",
         "CLUSTER NODES gave an array reply of 2 elements, not text",
         {clusterNodes}},
        {"integer",
         "",
         {":42\r\n"},
         "",
         "CLUSTER NODES gave an integer reply (42), not text",
         {clusterNodes}},
        {"nil", "", {"$-1\r\n"}, "", "CLUSTER NODES gave a nil reply, not text", {clusterNodes}},
        {"auth first", "pw", {"+OK\r\n", bulk("x")}, "x", "", {{"auth", "pw"}, clusterNodes}},
        {"binary password",
         std::string("p w\0%", 5),
         {"+OK\r\n", bulk("x")},
         "x",
         "",
         {{"auth", std::string("p w\0%", 5)}, clusterNodes}},
        {"refused password stops",
         "pw",
         {"-WRONGPASS no\r\n"},
         "",
         "WRONGPASS no",
         {{"auth", "pw"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RespPeer fake(RespPeer::script(c.replies));
        auto r = fetchClusterNodes(fake.addr(), c.password);
        EXPECT_TRUE(fake.waitClientClosed(std::chrono::seconds(10))) << "connection left open";
        EXPECT_EQ(r.err.msg, c.err);
        EXPECT_EQ(r.value, c.value);
        EXPECT_EQ(fake.commands(), c.sent);
    }
}

TEST(SourceRequest, SocketOptions) {
    // The reply is held back for 400 ms, so a watcher that looks every 20 ms has time to find the
    // open connection.
    RespPeer fake(RespPeer::script({bulk("x")}, std::chrono::milliseconds(400)));
    std::set<std::string> before = openFds();
    std::atomic<bool> done{false};
    // If the watcher never finds the connection these stay at -1, which fails the checks on
    // cloexec, idle and interval.
    int cloexec = -1, keepAlive = -1, idle = -1, interval = -1;
    timeval rcv{}, snd{};
    // Looks at the connection from the side while the request waits for its delayed reply.
    std::thread watcher([&] {
        while (!done) {
            for (const std::string& name : openFds()) {
                if (before.count(name)) continue;
                // The request's own connection: the one whose peer is the fake.
                int fd = std::stoi(name);
                sockaddr_in peer{};
                socklen_t len = sizeof peer;
                // Descriptors that are not connected sockets fail getpeername. An accepted socket
                // of the fake's own has the client's port as its peer, so the port tells the two
                // ends apart.
                if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
                    ntohs(peer.sin_port) != fake.port()) {
                    continue;
                }
                cloexec = fcntl(fd, F_GETFD) & FD_CLOEXEC;
                len = sizeof keepAlive;
                getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &keepAlive, &len);
                getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len);
                getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, &len);
                // A timeval is larger than the int values read before, and getsockopt needs the
                // size of the buffer it is given, so len is set again.
                len = sizeof rcv;
                getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &rcv, &len);
                getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &snd, &len);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    auto r = fetchClusterNodes(fake.addr(), "");
    // The watcher loops until this is set, so it comes after the request and before the join. The
    // join in turn must precede the checks, as the watcher writes plain variables.
    done = true;
    watcher.join();
    EXPECT_TRUE(fake.waitClientClosed(std::chrono::seconds(10)));
    EXPECT_EQ(r.value, "x");
    EXPECT_EQ(cloexec, FD_CLOEXEC);
    EXPECT_NE(keepAlive, 0);
    EXPECT_EQ(idle, 300);
    EXPECT_EQ(interval, 300);
    EXPECT_EQ(rcv.tv_sec, 3);
    EXPECT_EQ(snd.tv_sec, 3);
}

TEST(SourceRequest, SilentServerTimesOut) {
    // An empty script leaves the request without an answer. The receive timeout of three seconds
    // that SocketOptions checks has to end the wait, well inside the ten seconds allowed for the
    // close.
    RespPeer fake(RespPeer::script({}));
    auto r = fetchClusterNodes(fake.addr(), "");
    EXPECT_TRUE(fake.waitClientClosed(std::chrono::seconds(10)));
    EXPECT_FALSE(r.err.msg.empty());
    // The command did arrive, so the failure lies in the missing reply and not in connecting or
    // sending.
    EXPECT_EQ(fake.commands(), (std::vector<Command>{{"cluster", "nodes"}}));
}

TEST(SourceRequest, FatalMessageKeepsOutsideBytes) {
    // The length of 14 takes in the NUL and what follows it. The message would come out changed if
    // the text were used as a format, because of %s and %d, or cut short if it were handled as a C
    // string.
    const std::string text("ERR 100%s \0x%d", 14);
    RespPeer fake(RespPeer::script({"-" + text + "\r\n"}));
    SeedRun r = seedRun(fake.addr(), "", "master");
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(r.shown, "get cluster nodes from " + fake.addr() + " failed, err:" + text + "\n");
}

TEST(SourceList, ItemsUnchanged) {
    struct Case {
        std::string fromList;
        std::vector<std::string> items;
    };
    const std::vector<Case> cases = {
        {"10.0.0.1:7000,10.0.0.2:7000", {"10.0.0.1:7000", "10.0.0.2:7000"}},
        {"10.0.0.1:7000,", {"10.0.0.1:7000", ""}},
        {",a,,a", {"", "a", "", "a"}},
        {" a , b", {" a ", " b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fromList);
        // The list is split at commas and nothing is trimmed or dropped: ",a,,a" gives an empty
        // item, a, another empty item and a again.
        ShardList l = getSourceAddrListByFromList(c.fromList);
        EXPECT_EQ(addrs(l), c.items);
        // No node table is read here, so the item itself also stands as the slot range and the
        // other node fields stay empty.
        EXPECT_EQ(slotRanges(l), c.items);
        for (const auto& n : l) {
            EXPECT_TRUE(n->Id.empty() && n->MasterId.empty() && n->Flags.empty() &&
                        n->Children.empty());
        }
    }
}

TEST(SourceMapping, OneStepLookup) {
    Context ctx;
    // The two entries form a chain, yet a:1 must give b:1 and not go on to c:1. An address without
    // an entry comes back as it is, and A:1 is such a one because keys are compared with case.
    ctx.fromMap = {{"a:1", "b:1"}, {"b:1", "c:1"}};
    struct Case {
        std::string from;
        // Turning this off must silence the message and leave the result the same.
        bool printLog;
        std::string to;
        std::string log;
    };
    const std::vector<Case> cases = {
        {"a:1", true, "b:1", "find mapping , change 'a:1' to 'b:1'\n"},
        {"a:1", false, "b:1", ""},
        {"x:1", true, "x:1", ""},
        {"A:1", true, "A:1", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from);
        std::string got;
        testing::internal::CaptureStderr();
        got = mappingAddr(ctx, c.from, c.printLog);
        EXPECT_EQ(stripStamps(testing::internal::GetCapturedStderr()), c.log);
        EXPECT_EQ(got, c.to);
    }
}
