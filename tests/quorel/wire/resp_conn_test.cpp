/*
 * Drives RespConn against RespPeer servers whose answers each test picks. A connection's opening
 * already costs one exchange, so peers that should open reply to PING first and only then show the
 * behaviour under test. Commands can be queued with append(), sent by flush() and matched to
 * replies by order through read(), or sent one at a time with call(). The failure cases compare
 * message text, since that is what tells a user which server went wrong.
 */
#include "wire/resp_conn.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/redis.h"
#include "support/resp_peer.h"

namespace {

using namespace std::chrono_literals;

std::string bulk(const std::string& s) {
    return std::string("$") + std::to_string(s.size()) + "\r\n" + s + "\r\n";
}

// Answers PING and echoes every ECHO; GET big answers 3 MiB, so buffers must grow and shrink.
RespPeer::Answer echo(const RespPeer::Command& cmd, size_t) {
    if (cmd.at(0) == "PING") return {"+PONG\r\n"};
    if (cmd.at(0) == "GET") return {bulk(std::string(3 << 20, 'b'))};
    return {bulk(cmd.at(1))};
}

// The text differs for each i, so a lost, repeated or swapped reply shows up at its exact index.
std::string word(int i) {
    std::string w = "w";
    w += std::to_string(i);
    return w;
}

}  // namespace

TEST(QuorelRespConn, PipelinesManyCommands) {
    RespPeer peer(echo);
    auto c = RespConn::open(peer.addr(), "source", {});
    ASSERT_TRUE(c.ok()) << c.err.msg;
    EXPECT_EQ(c.value.name(), std::string("source ") + peer.addr());
    const int n = 5000;
    for (int i = 0; i < n; ++i) {
        std::string w = word(i);
        c.value.append({"ECHO", w});
        // Queued right after ECHO w2500, so its 3 MiB reply must arrive between w2500 and w2501;
        // the read loop takes it at the same index.
        if (i == n / 2) c.value.append({"GET", "big"});
    }
    EXPECT_TRUE(c.value.pendingWrite());
    ASSERT_FALSE(c.value.flush());
    EXPECT_FALSE(c.value.pendingWrite());
    Reply r;
    for (int i = 0; i < n; ++i) {
        ASSERT_FALSE(c.value.read(r)) << i;
        ASSERT_EQ(r.str, word(i));
        if (i == n / 2) {
            ASSERT_FALSE(c.value.read(r));
            EXPECT_EQ(r.str.size(), 3u << 20);
        }
    }
    // Works only because the loop took every pipelined reply; one left unread would be taken for
    // the answer to this command.
    auto one = c.value.call({"ECHO", "last"});
    ASSERT_TRUE(one.ok()) << one.err.msg;
    EXPECT_EQ(one.value.str, "last");
}

// Every failure is one message naming the server, never the password.
TEST(QuorelRespConn, FailuresNameTheServer) {
    RespPeer wrongPass(RespPeer::script({"-WRONGPASS invalid username-password pair\r\n"}));
    RespPeer noAuth(RespPeer::script({"-NOAUTH Authentication required.\r\n"}));
    // The opening PING uses up the single scripted reply, so the later DUMP gets none and runs
    // into the timeout.
    RespPeer silent(RespPeer::script({"+PONG\r\n"}));
    RespPeer closing([](const RespPeer::Command& cmd, size_t) -> RespPeer::Answer {
        if (cmd.at(0) == "PING") return {"+PONG\r\n"};
        return {"", true};
    });
    RespPeer garbage(RespPeer::script({"+PONG\r\n", "?what\r\n"}));
    const std::string down = std::string("127.0.0.1:") + std::to_string(freePort());

    // opens tells where the failure belongs: in open() itself when false, in the first call()
    // after it when true.
    struct Case {
        const char* name;
        std::string addr, password;
        bool opens;
        std::string want;
    } cases[] = {
        {"wrong password", wrongPass.addr(), "s3cret-pw", false,
         std::string("target ") + wrongPass.addr() + ": AUTH refused: WRONGPASS invalid"},
        {"no password", noAuth.addr(), "", false,
         std::string("target ") + noAuth.addr() + ": PING refused: NOAUTH"},
        {"down", down, "", false, std::string("target: connect ") + down + ": "},
        {"no answer", silent.addr(), "", true,
         std::string("target ") + silent.addr() + ": no reply for too long"},
        {"closed", closing.addr(), "", true,
         std::string("target ") + closing.addr() + " closed the connection"},
        {"no RESP", garbage.addr(), "", true,
         std::string("target ") + garbage.addr() + ": unexpected reply byte"},
    };
    for (const auto& c : cases) {
        RespConn::Options o;
        o.access.password = c.password;
        // One second keeps the silent peer's case well under the 10 s limit checked below.
        o.ioTimeoutSec = 1;
        auto conn = RespConn::open(c.addr, "target", o);
        ASSERT_EQ(conn.ok(), c.opens) << c.name << ": " << conn.err.msg;
        Error e = conn.err;
        if (c.opens) {
            auto start = std::chrono::steady_clock::now();
            e = conn.value.call({"DUMP", "k"}).err;
            EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.name;
        }
        // rfind from position 0 can match only at the start, so this is a prefix test; whatever
        // follows, such as the reason a connect failed, is left open.
        EXPECT_EQ(e.msg.rfind(c.want, 0), 0u) << c.name << ": " << e.msg;
        // An empty password has to be skipped: find("") returns 0, not npos, and the check would
        // fail.
        if (!c.password.empty()) {
            EXPECT_EQ(e.msg.find(c.password), std::string::npos);
        }
    }
}

TEST(QuorelRespConn, ErrorRepliesOfCallNameTheCommand) {
    RespPeer peer(RespPeer::script({"+PONG\r\n", "-ERR unknown command 'DUMP'\r\n"}));
    auto c = RespConn::open(peer.addr(), "source", {});
    ASSERT_TRUE(c.ok()) << c.err.msg;
    auto r = c.value.call({"DUMP", "k"});
    // The full text is compared, so the message carries the command name but not its key.
    EXPECT_EQ(r.err.msg,
              std::string("source ") + peer.addr() + ": DUMP refused: ERR unknown command 'DUMP'");
}
