/*
 * Checks the test fixtures against real servers: the cluster launcher, the helper that strips log
 * stamps, and the proxy that disturbs a connection. The proxy test talks over raw sockets from
 * dial() and reads them with readFor(), because it has to see which bytes arrive within a time and
 * whether the peer closed. Its steps build on each other: one connection lives through stall,
 * trickle and cut, and the final count covers the whole test.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>

#include "support/eventually.h"
#include "support/fault_proxy.h"
#include "support/proc.h"
#include "support/redis.h"
#include "support/resp_client.h"

// The fixture itself: a real cluster comes up healthy and goes away cleanly.
TEST(Support, ClusterComesUpAndStops) {
    std::string why;
    auto c = RedisCluster::start(3, 1, &why);
    ASSERT_TRUE(c) << why;
    std::string nodes = c->clusterNodes();
    // CLUSTER NODES prints one line per node: three masters with one replica each make 3 + 3 * 1 =
    // 6.
    EXPECT_EQ(std::count(nodes.begin(), nodes.end(), '\n'), 6) << nodes;
    EXPECT_NE(c->nodes[0]->cli({"cluster", "info"}).find("cluster_state:ok"), std::string::npos);
}

TEST(Support, StripStamps) {
    EXPECT_EQ(stripStamps("2019/03/07 09:05:01 hello\n2019/03/07 09:05:02 x\nplain\n"),
              "hello\nx\nplain\n");
}

namespace {

// What arrives on fd within ms; closed is set when the peer closed the connection.
std::string readFor(int fd, int ms, bool* closed = nullptr) {
    std::string got;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // Data does not end the wait early; only a close or a read error does. An empty result
    // therefore means the line was quiet for the whole time.
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10) <= 0) continue;
        char buf[4096];
        long n = readRetry(fd, buf, sizeof buf);
        if (n <= 0) {
            if (closed) *closed = true;
            break;
        }
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

Fd dial(int port) {
    Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // An EXPECT, since gtest's ASSERT macros cannot be used in a function that returns a value.
    EXPECT_EQ(connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
    return fd;
}

}  // namespace

// The fault proxy in front of a real server: passes, stalls with the connection open, trickles,
// cuts every connection yet serves new ones, and refuses.
TEST(Support, FaultProxy) {
    std::string why;
    auto server = RedisServer::start({}, &why);
    ASSERT_TRUE(server) << why;
    auto proxy = FaultProxy::start(server->addr(), &why);
    ASSERT_TRUE(proxy) << why;
    RespClient(server->addr()).call({"SET", "k", std::string(200, 'v')});
    const std::string get = "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n";
    const std::string reply = "$200\r\n" + std::string(200, 'v') + "\r\n";

    Fd c = dial(proxy->port());
    ASSERT_FALSE(writeAll(c.get(), "PING\r\n"));
    EXPECT_EQ(readFor(c.get(), 300), "+PONG\r\n");

    proxy->stall();
    ASSERT_FALSE(writeAll(c.get(), "PING\r\n"));
    bool closed = false;
    EXPECT_EQ(readFor(c.get(), 300, &closed), "");
    EXPECT_FALSE(closed);
    proxy->resume();
    // The PING written during the stall is answered without being sent again, so a stall holds
    // bytes back and does not drop them.
    EXPECT_EQ(readFor(c.get(), 500), "+PONG\r\n");

    proxy->trickle(10, std::chrono::milliseconds(20));
    ASSERT_FALSE(writeAll(c.get(), get));
    std::string early = readFor(c.get(), 100);
    // The reply is 6 + 200 + 2 = 208 bytes. In steps of 10 bytes every 20 ms it takes about 400
    // ms, so 100 ms show just a part.
    EXPECT_LT(early.size(), reply.size());
    std::string all = early;
    EXPECT_TRUE(eventually(
        [&] {
            all += readFor(c.get(), 50);
            return all.size() >= reply.size();
        },
        std::chrono::seconds(5)));
    EXPECT_EQ(all, reply);
    proxy->resume();

    proxy->cut();
    closed = false;
    readFor(c.get(), 500, &closed);
    EXPECT_TRUE(closed);
    Fd again = dial(proxy->port());
    ASSERT_FALSE(writeAll(again.get(), "PING\r\n"));
    EXPECT_EQ(readFor(again.get(), 300), "+PONG\r\n");

    proxy->refuse(true);
    // The connect itself still succeeds while the proxy refuses; the refusal shows as a close
    // right after it.
    Fd refused = dial(proxy->port());
    closed = false;
    readFor(refused.get(), 300, &closed);
    EXPECT_TRUE(closed);
    // The connections c and again count, the refused one does not.
    EXPECT_EQ(proxy->accepted(), 2);
}
