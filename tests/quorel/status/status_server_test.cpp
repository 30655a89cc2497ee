// The status port of the built tool under connections that never finish a request: /stats and
// /metrics still answer, slow clients are closed after their time, and however many connect,
// the tool holds a bounded number of descriptors.

#include "status/status_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "fd.h"
#include "support/sync_load.h"

namespace {

// A client connection to 127.0.0.1:port; invalid when it cannot be made. A connection begun
// without waiting completes in the background, as the server's backlog lets it.
Fd connectTo(int port, bool wait = true) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (wait ? 0 : SOCK_NONBLOCK), 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 &&
        (wait || errno != EINPROGRESS))
        return Fd();
    return fd;
}

size_t openDescriptors(pid_t pid) {
    size_t n = 0;
    DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!d) return 0;
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
    return n;
}

// How long GET path takes to answer with 200, -1 when it does not.
double answerSeconds(int port, const std::string& path) {
    const auto began = std::chrono::steady_clock::now();
    ProcResult r = runProcess({"curl", "-s", "-m", "20", "-o", "/dev/null", "-w", "%{http_code}",
                               "http://127.0.0.1:" + std::to_string(port) + path});
    if (r.out != "200") return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

// True once the server has closed fd: it reads the end of the stream, or a reset.
bool closedByServer(int fd) {
    char b;
    return ::recv(fd, &b, 1, MSG_DONTWAIT) == 0 || errno == ECONNRESET;
}

class QuorelStatusServerUnderLoad : public testing::Test {
  protected:
    void SetUp() override {
        source = startServer();
        target = startServer();
        ASSERT_TRUE(source && target);
        tool = std::make_unique<Tool>(source->addr(), target->addr());
        ASSERT_TRUE(eventually([&] { return !tool->stats().empty(); }, 20s)) << tool->proc->log();
    }
    std::unique_ptr<RedisServer> source, target;
    std::unique_ptr<Tool> tool;
};

}  // namespace

// 100 connections that sent half a request and 100 that send a header byte every 2 s: the
// status port answers at once all the same, and the slow ones are closed after their time.
TEST_F(QuorelStatusServerUnderLoad, SlowClientsBlockNothing) {
    std::vector<Fd> half, drip;
    for (int i = 0; i < 100; ++i) {
        half.push_back(connectTo(tool->port));
        drip.push_back(connectTo(tool->port));
        ASSERT_TRUE(half.back().valid() && drip.back().valid());
        ASSERT_FALSE(writeAll(half.back().get(), "GET /stats HTTP/1.1\r\nHost: x\r\n"));
        ASSERT_FALSE(writeAll(drip.back().get(), "GET /stats HTTP/1.1\r\n"));
    }
    std::atomic<bool> stop{false};
    std::thread dripping([&] {
        while (!stop) {
            for (const Fd& f : drip) (void)::send(f.get(), "X", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            for (int i = 0; i < 20 && !stop; ++i) std::this_thread::sleep_for(100ms);
        }
    });
    const double stats = answerSeconds(tool->port, "/stats");
    const double metrics = answerSeconds(tool->port, "/metrics");
    std::this_thread::sleep_for(6s);
    const double later = answerSeconds(tool->port, "/stats");
    stop = true;
    dripping.join();
    std::cout << "[ figures ] 200 slow connections open: /stats in " << stats << " s, /metrics in "
              << metrics << " s, /stats 6 s later in " << later << " s\n";
    // Generous bounds: a blocked port does not answer within 20 s at all.
    EXPECT_GE(stats, 0);
    EXPECT_LT(stats, 5);
    EXPECT_GE(metrics, 0);
    EXPECT_LT(metrics, 5);
    EXPECT_GE(later, 0);
    EXPECT_LT(later, 5);
    size_t closed = 0;
    for (const auto* group : {&half, &drip})
        for (const Fd& f : *group) closed += closedByServer(f.get());
    EXPECT_EQ(closed, 200u);
}

// Thousands of idle connections: the tool keeps a bounded number of them open, far below its
// descriptor limit, and still answers.
TEST_F(QuorelStatusServerUnderLoad, ManyConnectionsHoldFewDescriptors) {
    rlimit r{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &r), 0);
    r.rlim_cur = r.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &r);
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &r), 0);
    const size_t want = std::min<size_t>(10000, r.rlim_cur > 300 ? r.rlim_cur - 200 : 100);
    const size_t before = openDescriptors(tool->proc->pid());
    std::vector<Fd> idle;
    for (size_t i = 0; i < want; ++i) {
        Fd f = connectTo(tool->port, false);
        if (!f.valid()) break;
        idle.push_back(std::move(f));
    }
    // The most the tool holds while they come in.
    size_t held = 0;
    for (int i = 0; i < 30; ++i) {
        held = std::max(held, openDescriptors(tool->proc->pid()));
        std::this_thread::sleep_for(100ms);
    }
    const double stats = answerSeconds(tool->port, "/stats");
    std::cout << "[ figures ] " << idle.size() << " idle connections: the tool holds " << held
              << " descriptors (" << before << " before); /stats in " << stats << " s\n";
    EXPECT_GE(idle.size(), std::min<size_t>(want, 1000u));
    EXPECT_LT(held, before + 400) << idle.size() << " connections";
    EXPECT_GE(stats, 0);
    EXPECT_LT(stats, 5);
}
