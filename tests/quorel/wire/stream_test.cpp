// The connection layer over real TLS servers with certificates the test makes: what it
// accepts, what it refuses and how it says so, and reads and writes from two threads at once.

#include "wire/stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "resp.h"
#include "status/stats.h"
#include "support/certs.h"
#include "support/proc.h"
#include "support/redis.h"
#include "target/connection.h"
#include "wire/resp_conn.h"

namespace {

using namespace std::chrono_literals;

class QuorelStream : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        certs_ = new TempDir();
        ASSERT_TRUE(makeTestCerts(certs_->path()));
    }
    static void TearDownTestSuite() {
        delete certs_;
        certs_ = nullptr;
    }

    static std::string file(const std::string& name) { return certs_->path() + "/" + name; }

    static std::unique_ptr<RedisServer> tlsServer(const std::string& cert = "server",
                                                  bool authClients = false) {
        RedisServer::Options o;
        o.tls = RedisServer::Tls{certs_->path(), cert, authClients};
        std::string why;
        auto s = RedisServer::start(o, &why);
        EXPECT_TRUE(s) << why;
        return s;
    }

    // TLS verified against the test CA, with the client certificate when asked.
    static TlsOptions trusting(bool withClientCert = false) {
        TlsOptions t;
        t.enabled = true;
        t.cacert = file("ca.crt");
        if (withClientCert) {
            t.cert = file("client.crt");
            t.key = file("client.key");
        }
        return t;
    }

    static Result<RespConn> open(const std::string& addr, const TlsOptions& tls) {
        RespConn::Options o;
        o.access.tls = tls;
        o.connectTimeoutMs = 2000;
        o.ioTimeoutSec = 10;
        return RespConn::open(addr, "target", o);
    }

    static TempDir* certs_;
};

TempDir* QuorelStream::certs_ = nullptr;

// A verified connection carries commands both ways; the name it checks may come from
// --target-sni when the certificate does not hold the address.
TEST_F(QuorelStream, VerifiedConnectionsWork) {
    auto plainNamed = tlsServer();
    auto elsewhere = tlsServer("elsewhere");
    ASSERT_TRUE(plainNamed && elsewhere);
    TlsOptions bySni = trusting();
    bySni.sni = "other.example";
    struct Case {
        const char* name;
        std::string addr;
        TlsOptions tls;
    } cases[] = {
        {"by IP address", plainNamed->addr(), trusting()},
        {"by DNS name", "localhost:" + std::to_string(plainNamed->port()), trusting()},
        {"by --target-sni", elsewhere->addr(), bySni},
    };
    for (const auto& c : cases) {
        auto conn = open(c.addr, c.tls);
        ASSERT_TRUE(conn.ok()) << c.name << ": " << conn.err.msg;
        auto set = conn.value.call({"SET", "k", std::string(100000, 'v')});
        ASSERT_TRUE(set.ok()) << c.name << ": " << set.err.msg;
        auto get = conn.value.call({"GET", "k"});
        ASSERT_TRUE(get.ok()) << c.name << ": " << get.err.msg;
        EXPECT_EQ(get.value.str.size(), 100000u) << c.name;
    }
}

// Every refusal is one line naming the address and what to change; none falls back to plain
// text, and none hangs past the connect time-out.
TEST_F(QuorelStream, RefusalsSayWhy) {
    auto good = tlsServer();
    auto foreign = tlsServer("other-server");
    auto expired = tlsServer("expired");
    auto elsewhere = tlsServer("elsewhere");
    auto mutual = tlsServer("server", true);
    std::string why;
    auto plain = RedisServer::start({}, &why);
    ASSERT_TRUE(good && foreign && expired && elsewhere && mutual && plain) << why;
    TlsOptions system;
    system.enabled = true;
    TlsOptions wrongSni = trusting();
    wrongSni.sni = "wrong.example";
    TlsOptions missingCa = trusting();
    missingCa.cacert = file("no-such-ca.crt");
    TlsOptions wrongKey = trusting(true);
    wrongKey.key = file("server.key");
    struct Case {
        const char* name;
        std::string addr;
        TlsOptions tls;
        std::string want;
    } cases[] = {
        {"another CA", foreign->addr(), trusting(),
         "its certificate is not accepted: unable to get local issuer certificate (no CA of "
         "--target-cacert or the system's signed it)"},
        {"not in the system's store", good->addr(), system,
         "(no CA of --target-cacert or the system's signed it)"},
        {"expired", expired->addr(), trusting(),
         "its certificate is not accepted: certificate has expired"},
        {"name mismatch", elsewhere->addr(), trusting(),
         "its certificate is not accepted: IP address mismatch (--target-sni=NAME names the one "
         "it holds)"},
        {"wrong --target-sni", good->addr(), wrongSni,
         "its certificate is not accepted: hostname mismatch"},
        {"no client certificate", mutual->addr(), trusting(),
         "the server asks for a client certificate: --target-cert and --target-key"},
        {"plain text to a TLS port", good->addr(), TlsOptions{},
         "nothing came back: is it a TLS port? (then give --target-tls)"},
        {"TLS to a plain port", plain->addr(), trusting(),
         "no handshake within 2000 ms (a plain-text port? then leave out --target-tls)"},
        {"CA file missing", good->addr(), missingCa,
         "--target-cacert=" + file("no-such-ca.crt") +
             ": cannot use it: No such file or directory"},
        {"key of another certificate", mutual->addr(), wrongKey,
         "--target-key: cannot use it: key values mismatch"},
    };
    for (const auto& c : cases) {
        auto conn = open(c.addr, c.tls);
        ASSERT_FALSE(conn.ok()) << c.name;
        EXPECT_NE(conn.err.msg.find(c.want), std::string::npos) << c.name << ": " << conn.err.msg;
        EXPECT_EQ(conn.err.msg.find(".key"), std::string::npos) << "a key's path shows";
        // A file that cannot be used is wrong whatever the address.
        if (c.tls.cacert == missingCa.cacert || c.tls.key == wrongKey.key) continue;
        EXPECT_NE(conn.err.msg.find(c.addr), std::string::npos)
            << c.name << " names no address: " << conn.err.msg;
        EXPECT_EQ(conn.err.msg.find('\n'), std::string::npos) << c.name;
    }
    EXPECT_EQ(plain->cli({"dbsize"}), "0\n");
}

// Mutual TLS: with the client certificate the server asks for, the connection works.
TEST_F(QuorelStream, ClientCertificate) {
    auto mutual = tlsServer("server", true);
    ASSERT_TRUE(mutual);
    auto conn = open(mutual->addr(), trusting(true));
    ASSERT_TRUE(conn.ok()) << conn.err.msg;
    EXPECT_TRUE(conn.value.call({"PING"}).ok());
}

// A silent server over TLS is a time-out after the read time-out, as in plain text.
TEST_F(QuorelStream, ReadTimeOut) {
    auto server = tlsServer();
    ASSERT_TRUE(server);
    auto s = Stream::connect(server->addr(), trusting(), "source", 2000);
    ASSERT_TRUE(s.ok()) << s.err.msg;
    ASSERT_FALSE(s.value.setTimeouts(1, 1));
    ASSERT_FALSE(s.value.writeAll(encodeCommand({"BLPOP", "nothing", "0"})));
    char buf[64];
    auto r = s.value.readSome(buf, sizeof buf);
    EXPECT_EQ(r.err.kind, ErrorKind::Timeout) << r.err.msg;
}

// One thread writes while another reads the same TLS connection, as the replica link's ACKs
// and the target's reply thread do; and a reader blocked there is woken from a third.
TEST_F(QuorelStream, OneReaderOneWriter) {
    auto server = tlsServer();
    ASSERT_TRUE(server);
    auto s = Stream::connect(server->addr(), trusting(), "source", 2000);
    ASSERT_TRUE(s.ok()) << s.err.msg;
    Stream& stream = s.value;
    ASSERT_FALSE(stream.setTimeouts(30, 30));
    const int n = 200000;
    std::thread writer([&] {
        std::string batch;
        for (int i = 0; i < n; ++i) {
            appendCommand(batch, {"INCR", "counter"});
            // Writes of every size, so records and reads fall anywhere.
            if (batch.size() > static_cast<size_t>(i % 7919)) {
                ASSERT_FALSE(stream.writeAll(batch));
                batch.clear();
            }
        }
        ASSERT_FALSE(stream.writeAll(batch));
    });
    std::string got;
    size_t replies = 0, pos = 0;
    char buf[16384];
    while (replies < static_cast<size_t>(n)) {
        auto r = stream.readSome(buf, sizeof buf);
        ASSERT_TRUE(r.ok() && r.value > 0) << r.err.msg;
        got.append(buf, r.value);
        Reply reply;
        for (;;) {
            auto used = parseReply(std::string_view(got).substr(pos), reply);
            ASSERT_TRUE(used.ok());
            if (used.value == 0) break;
            pos += used.value;
            ASSERT_EQ(reply.integer, static_cast<int64_t>(++replies));
        }
    }
    writer.join();
    std::thread waker([&] {
        std::this_thread::sleep_for(200ms);
        stream.shutdownRead();
    });
    auto end = stream.readSome(buf, sizeof buf);
    waker.join();
    EXPECT_TRUE(end.ok() ? end.value == 0 : end.err.kind == ErrorKind::Closed) << end.err.msg;
}

// The pipelined target connection over TLS: commands from this thread, replies counted by its
// own, many thousands in flight.
TEST_F(QuorelStream, TargetPipelineOverTls) {
    auto server = tlsServer();
    ASSERT_TRUE(server);
    Stats stats;
    PeerAccess access;
    access.tls = trusting();
    auto t = TargetConn::connect(server->addr(), access, stats);
    ASSERT_TRUE(t.ok()) << t.err.msg;
    const int n = 100000;
    for (int i = 0; i < n; ++i) {
        std::string key = "key:" + std::to_string(i);
        ASSERT_FALSE(
            t.value->send(encodeCommand({"SET", key, "v"}), {Pending::Kind::Apply, "SET"}));
    }
    ASSERT_FALSE(t.value->drain());
    EXPECT_EQ(stats.commandsApplied.load(), static_cast<uint64_t>(n));
    EXPECT_EQ(server->cli({"dbsize"}), std::to_string(n) + "\n");
}

}  // namespace
