// The lag against real servers: the monitor on its own, and the tool behind a target that
// stops answering for a while.

#include "status/lag_monitor.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "support/eventually.h"
#include "support/proc.h"
#include "support/redis.h"
#include "support/resp_client.h"
#include "support/stderr_capture.h"

namespace {

using namespace std::chrono_literals;

int64_t sourceOffset(const RedisServer& s) {
    std::string info = s.cli({"INFO", "replication"});
    size_t at = info.find("master_repl_offset:");
    return at == std::string::npos ? -1 : std::atoll(info.c_str() + at + 19);
}

// What the log holds so far while StderrCapture still has it (read without moving its offset).
std::string logSoFar() {
    std::string out;
    char buf[4096];
    for (ssize_t n;
         (n = ::pread(STDERR_FILENO, buf, sizeof buf, static_cast<off_t>(out.size()))) > 0;)
        out.append(buf, static_cast<size_t>(n));
    return out;
}

// A member of the /stats document as a number; -1 for null or absent.
double statValue(const std::string& json, const std::string& name) {
    std::string key = "\"" + name + "\":";
    size_t at = json.find(key);
    if (at == std::string::npos || json.compare(at + key.size(), 4, "null") == 0) return -1;
    return std::strtod(json.c_str() + at + key.size(), nullptr);
}

std::string statsOf(int port) {
    return runProcess({"curl", "-s", "127.0.0.1:" + std::to_string(port) + "/stats"}).out;
}

// A stopped server continues whatever ends the test.
struct Stopped {
    explicit Stopped(pid_t pid) : pid(pid) { ::kill(pid, SIGSTOP); }
    ~Stopped() { resume(); }
    void resume() {
        if (pid > 0) ::kill(pid, SIGCONT);
        pid = -1;
    }
    pid_t pid;
};

}  // namespace

// Offsets as the source reports them against what the target holds; a source that goes away
// leaves the figures unknown (and says why once per interval) until it is back.
TEST(QuorelLagMonitor, FollowsTheSourceAndRidesOutItsLoss) {
    std::string why;
    auto source = RedisServer::start({}, &why);
    ASSERT_TRUE(source) << why;
    // A master keeps no offset until a replica has attached.
    auto replica = RedisServer::start({}, &why);
    ASSERT_TRUE(replica) << why;
    replica->cli({"REPLICAOF", "127.0.0.1", std::to_string(source->port())});
    RespClient sc(source->addr());
    sc.call({"SET", "a", "1"});
    ASSERT_TRUE(eventually([&] { return sourceOffset(*source) > 0; }, 30s));

    Stats stats;
    stats.phase = Phase::Incremental;
    stats.replOffset = int64_t{1} << 40;  // the tool has read past anything the source says
    StderrCapture capture;
    LagMonitor monitor({source->addr(), {}, 20ms, 100ms}, stats);
    EXPECT_TRUE(eventually(
        [&] {
            return stats.sourceOffset.load() >= 0 && stats.lagBytes.load() == 0 &&
                   stats.lagSeconds.load() == 0;
        },
        30s));

    // A command the target has not answered holds the lag at its start.
    const int64_t held = sourceOffset(*source);
    stats.acks.sent(held);
    for (int i = 0; i < 10; ++i) sc.call({"SET", std::to_string(i), "v"});
    EXPECT_TRUE(eventually([&] {
        int64_t src = stats.sourceOffset.load();
        return src > held && stats.lagBytes.load() == src - held;
    }));
    EXPECT_GE(stats.lagSeconds.load(), 0);
    EXPECT_TRUE(eventually([&] { return logSoFar().find(" bytes (") != std::string::npos; }));
    stats.acks.answered(held);
    EXPECT_TRUE(eventually([&] { return stats.lagBytes.load() == 0; }));

    source->stop();
    EXPECT_TRUE(eventually([&] { return stats.lagBytes.load() == -1; }));
    EXPECT_EQ(stats.sourceOffset.load(), -1);
    EXPECT_TRUE(eventually([&] { return logSoFar().find("lag: unknown (") != std::string::npos; }));
    ASSERT_TRUE(source->restart(&why)) << why;
    EXPECT_TRUE(eventually([&] { return stats.lagBytes.load() == 0; }, 30s));

    const std::string log = capture.finish();
    EXPECT_NE(log.find(" commands/s applied over the last "), std::string::npos) << log;
}

// The tool under a write load: the lag grows while the target is stopped and goes back to zero
// once the load ends, in /stats and /metrics alike.
TEST(QuorelLagMonitor, ToolLagRisesWhileTheTargetStallsAndFalls) {
    std::string why;
    auto source = RedisServer::start({}, &why);
    ASSERT_TRUE(source) << why;
    auto target = RedisServer::start({}, &why);
    ASSERT_TRUE(target) << why;
    TempDir dir;
    const int port = freePort();
    BackgroundProcess tool({QUOREL_BIN, "sync", "--from=" + source->addr(),
                            "--target=" + target->addr(), "--httpport=" + std::to_string(port)},
                           dir.path());
    ASSERT_TRUE(tool.waitFor("sync rdb done", 1, 60s)) << tool.log();
    EXPECT_TRUE(eventually([&] { return statValue(statsOf(port), "lag_bytes") == 0; }, 30s))
        << statsOf(port);

    std::atomic<bool> writing{true};
    std::atomic<uint64_t> writes{0};
    std::thread writer([&] {
        RespClient c(source->addr());
        for (uint64_t i = 0; writing; ++i) {
            // Now and then a transaction: the target holds it only once its EXEC is answered.
            if (i % 100 == 0) c.call({"MULTI"});
            c.call({"SET", std::to_string(i % 5000), std::to_string(i)});
            if (i % 100 == 1) c.call({"EXEC"});
            ++writes;
        }
        if (writes % 100 == 1) c.call({"EXEC"});
    });
    double bytes = -1, seconds = -1;
    {
        Stopped stopped(target->pid());
        EXPECT_TRUE(eventually(
            [&] {
                std::string s = statsOf(port);
                bytes = statValue(s, "lag_bytes");
                seconds = statValue(s, "lag_seconds");
                return bytes > 0 && seconds >= 1;
            },
            30s, 200ms))
            << statsOf(port) << tool.log();
    }
    writing = false;
    writer.join();
    std::cout << "while the target was stopped: lag " << bytes << " bytes, " << seconds << " s; "
              << writes << " writes in all\n";

    std::string stats;
    EXPECT_TRUE(eventually(
        [&] {
            stats = statsOf(port);
            return statValue(stats, "lag_bytes") == 0 && statValue(stats, "lag_seconds") == 0 &&
                   statValue(stats, "source_offset") == static_cast<double>(sourceOffset(*source));
        },
        60s, 200ms))
        << stats << tool.log();
    std::string metrics =
        runProcess({"curl", "-s", "127.0.0.1:" + std::to_string(port) + "/metrics"}).out;
    EXPECT_NE(metrics.find("\nquorel_lag_bytes{shard=\"" + source->addr() + "\",target=\"" +
                           target->addr() + "\"} 0\n"),
              std::string::npos)
        << metrics;
    EXPECT_TRUE(tool.running()) << tool.log();
}
