#include "target/target_format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <string>

#include "support/redis.h"
#include "support/resp_peer.h"
#include "support/tool.h"

// The target's format and limits as it reports them; a CONFIG answer naming another parameter
// is not taken for the one asked (a proxy, or a peer answering any CONFIG the same way), and
// the defaults stand.
TEST(QuorelTargetFormat, ReleaseAndLimits) {
    std::string why;
    RedisServer::Options o;
    o.extra = {"--proto-max-bulk-len", "2mb", "--client-query-buffer-limit", "4mb"};
    auto server = RedisServer::start(o, &why);
    ASSERT_TRUE(server) << why;
    auto f = readTargetFormat(server->addr(), {}, 10);
    ASSERT_TRUE(f.ok()) << f.err.msg;
    EXPECT_EQ(f.value.engine, "redis");
    EXPECT_EQ(f.value.rdbVersion, 10);
    EXPECT_TRUE(f.value.commands.listed());
    EXPECT_FALSE(f.value.commands.has("hsetex"));
    EXPECT_EQ(f.value.maxBulkBytes, 2u << 20);
    EXPECT_EQ(f.value.maxQueryBytes, 4u << 20);

    RespPeer peer([](const RespPeer::Command& cmd, size_t) -> RespPeer::Answer {
        if (cmd.at(0) == "INFO") return {"$22\r\nredis_version:7.0.15\r\n\r\n"};
        if (cmd.at(0) == "CONFIG") return {"*2\r\n$9\r\ndatabases\r\n$2\r\n16\r\n"};
        return {"+OK\r\n"};
    });
    auto d = readTargetFormat(peer.addr(), {}, 10);
    ASSERT_TRUE(d.ok()) << d.err.msg;
    EXPECT_EQ(d.value.rdbVersion, 10);
    EXPECT_EQ(d.value.maxBulkBytes, 512u << 20);
    EXPECT_EQ(d.value.maxQueryBytes, 1u << 30);
}

// Valkey names itself beside the Redis release it answers for; a target that keeps COMMAND from
// us has its commands judged by that release, and says so.
TEST(QuorelTargetFormat, EngineAndCommandsByRelease) {
    const std::string info =
        "# Server\r\nredis_version:7.2.4\r\nserver_name:valkey\r\nvalkey_version:9.1.2\r\n";
    RespPeer peer([&](const RespPeer::Command& cmd, size_t) -> RespPeer::Answer {
        if (cmd.at(0) == "INFO")
            return {std::string("$")
                        .append(std::to_string(info.size()))
                        .append("\r\n")
                        .append(info)
                        .append("\r\n")};
        if (cmd.at(0) == "COMMAND") return {"-ERR unknown command 'COMMAND'\r\n"};
        if (cmd.at(0) == "CONFIG") return {"*0\r\n"};
        return {"+OK\r\n"};
    });
    testing::internal::CaptureStderr();
    auto f = readTargetFormat(peer.addr(), {}, 10);
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(f.ok()) << f.err.msg;
    EXPECT_EQ(f.value.engine, "valkey");
    EXPECT_EQ(f.value.release, "9.1.2");
    EXPECT_EQ(f.value.rdbVersion, 80);
    EXPECT_FALSE(f.value.commands.listed());
    EXPECT_TRUE(f.value.commands.has("hsetex"));
    EXPECT_FALSE(f.value.commands.has("vadd"));
    EXPECT_NE(log.find("judging them by its release, valkey 9.1.2"), std::string::npos) << log;
}

// A target that takes the connection and answers nothing: the first question already waits no
// longer than --target-timeout, and the tool ends then with a line that says so, whatever the
// option says (it used to end after 40 s for 3 and for 90 alike).
TEST(QuorelTargetFormat, SilentTargetWithinTheTimeout) {
    using namespace std::chrono_literals;
    RespPeer silent([](const RespPeer::Command&, size_t) -> RespPeer::Answer { return {}; });
    auto f = readTargetFormat(silent.addr(), {}, 1);
    EXPECT_EQ(f.err.kind, ErrorKind::Timeout) << f.err.msg;
    EXPECT_NE(f.err.msg.find("within 1 s (--target-timeout)"), std::string::npos) << f.err.msg;

    std::string why;
    auto source = RedisServer::start({}, &why);
    ASSERT_TRUE(source) << why;
    for (int timeout : {3, 10}) {
        SCOPED_TRACE(timeout);
        RespPeer target([](const RespPeer::Command&, size_t) -> RespPeer::Answer { return {}; });
        const auto began = std::chrono::steady_clock::now();
        Tool tool(source->addr(), target.addr(), {"--target-timeout=" + std::to_string(timeout)});
        EXPECT_EQ(tool.proc->waitExit(120s), 1) << tool.proc->log();
        const double secs =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        std::cout << "[ figures ] --target-timeout=" << timeout << ": ended after " << secs
                  << " s\n";
        std::string log = stripStamps(tool.proc->log());
        const std::string last = log.substr(log.rfind('\n', log.size() - 2) + 1);
        EXPECT_EQ(last.rfind("quorel sync: target " + target.addr() + ": no reply within " +
                                 std::to_string(timeout) + " s (--target-timeout)",
                             0),
                  0u)
            << log;
        // Well before the 40 s every option gave before, for the short one.
        if (timeout == 3) {
            EXPECT_LT(secs, 20) << log;
        }
    }
}
