#include <gtest/gtest.h>

#include <algorithm>

#include "resp.h"
#include "source/replica.h"
#include "support/resp_peer.h"
#include "wire/netio.h"

namespace {

// Hands out a fixed text in pieces of at most `piece` bytes, as a socket would.
class StringInput : public InputStream {
  public:
    StringInput(std::string s, size_t piece) : s_(std::move(s)), piece_(piece) {}
    Result<size_t> readSome(char* buf, size_t n) override {
        size_t take = std::min({n, piece_, s_.size() - pos_});
        std::copy_n(s_.data() + pos_, take, buf);
        pos_ += take;
        return {take, {}};
    }

  private:
    std::string s_;
    size_t piece_;
    size_t pos_ = 0;
};

}  // namespace

TEST(QuorelReplica, PayloadHeader) {
    std::string mark(40, 'a');
    auto eof = parsePayloadHeader("$EOF:" + mark);
    ASSERT_TRUE(eof.ok());
    EXPECT_TRUE(eof.value.endMarked);
    EXPECT_EQ(eof.value.mark, mark);
    auto len = parsePayloadHeader("$175");
    ASSERT_TRUE(len.ok());
    EXPECT_FALSE(len.value.endMarked);
    EXPECT_EQ(len.value.length, 175u);
    EXPECT_EQ(parsePayloadHeader("-ERR BGSAVE failed, replication can't continue").err.msg,
              "source refused the sync: ERR BGSAVE failed, replication can't continue");
    EXPECT_FALSE(parsePayloadHeader("$EOF:abc").ok());
    EXPECT_FALSE(parsePayloadHeader("$").ok());
    EXPECT_FALSE(parsePayloadHeader("$-1").ok());
    EXPECT_FALSE(parsePayloadHeader("+OK").ok());
}

TEST(QuorelReplica, FullResync) {
    std::string id(40, 'f');
    auto r = parseFullResync("+FULLRESYNC " + id + " 1234");
    ASSERT_TRUE(r.ok()) << r.err.msg;
    EXPECT_EQ(r.value.replId, id);
    EXPECT_EQ(r.value.offset, 1234);
    EXPECT_FALSE(parseFullResync("+FULLRESYNC abc 1").ok());
    EXPECT_FALSE(parseFullResync("+CONTINUE " + id).ok());
    EXPECT_EQ(parseFullResync("-NOPERM no").err.msg, "source refused PSYNC: NOPERM no");
}

// Asked to continue, the source goes on under the same id, under a new one (after a failover
// or a restart), or starts over with a snapshot.
TEST(QuorelReplica, PsyncAnswer) {
    const StreamStart asked{std::string(40, 'a'), 5000};
    const std::string other(40, 'b');
    struct Case {
        std::string line;
        bool ok, continued;
        std::string id;
        int64_t offset;
    } cases[] = {
        {"+CONTINUE", true, true, asked.replId, 5000},
        {"+CONTINUE " + other, true, true, other, 5000},
        {"+FULLRESYNC " + other + " 777", true, false, other, 777},
        {"+CONTINUE abc", false, false, "", 0},
        {"+CONTINUE  " + other, false, false, "", 0},
        {"-NOMASTERLINK Can't SYNC while not connected with my master", false, false, "", 0},
        {"+OK", false, false, "", 0},
    };
    for (const auto& c : cases) {
        auto r = parsePsyncAnswer(c.line, asked);
        ASSERT_EQ(r.ok(), c.ok) << c.line << ": " << r.err.msg;
        if (!c.ok) continue;
        EXPECT_EQ(r.value.continued, c.continued) << c.line;
        EXPECT_EQ(r.value.start.replId, c.id) << c.line;
        EXPECT_EQ(r.value.start.offset, c.offset) << c.line;
    }
}

// The payload, then the stream: keep-alive newlines, commands split at any byte, and exact
// byte counts, which the replication offset is made of.
TEST(QuorelReplica, ReaderAndStream) {
    std::string payload = "REDIS0010-binary\r\n\0-";
    payload += std::string(300000, 'x');  // larger than the reader's buffer
    std::string cmd1 = encodeCommand({"SET", "k", "v"});
    std::string cmd2 = encodeCommand({"REPLCONF", "GETACK", "*"});
    std::string stream = "\n\n" + cmd1 + "\n" + cmd2;
    std::string all = "\n\n$EOF:header\r\n" + payload + stream;
    for (size_t piece : {1u, 7u, 1u << 20}) {
        StringInput in(all, piece);
        BufferedReader r(&in, "source x");
        std::string line;
        do {
            ASSERT_FALSE(r.readLine(line, 100)) << piece;
        } while (line.empty());
        EXPECT_EQ(line, "$EOF:header");
        std::string got(payload.size(), '\0');
        ASSERT_FALSE(r.readExact(got.data(), got.size()));
        EXPECT_EQ(got, payload);
        uint64_t start = r.consumed();
        CommandArgs argv;
        ASSERT_FALSE(readCommand(r, argv));
        EXPECT_EQ(argv.strings(), (std::vector<std::string>{"SET", "k", "v"}));
        EXPECT_EQ(r.consumed() - start, 2 + cmd1.size());
        ASSERT_FALSE(readCommand(r, argv));
        EXPECT_EQ(argv[1], "GETACK");
        EXPECT_EQ(r.consumed() - start, stream.size());
        EXPECT_EQ(readCommand(r, argv).msg, "source x closed the connection");
    }
}

TEST(QuorelReplica, StreamErrors) {
    struct Case {
        std::string in;
        std::string err;
    } cases[] = {
        {"PING\r\n", "unexpected bytes in the replication stream: \"PING\""},
        {"*1\r\n+OK\r\n", "unexpected bytes in the replication stream: \"+OK\""},
        {"*0\r\n",
         "bad command length in the replication stream: out of range [1,67108864], got 0"},
        {"*1\r\n$3\r\nSETxx", "argument not ended by CRLF in the replication stream"},
        {"*1\r\n$3\r\nSE", "s closed the connection"},
        // The arguments of one command stay below 4 GiB in all, checked before any is read.
        {"*1\r\n$4294967296\r\n",
         "bad argument length in the replication stream: out of range [0,4294967295], got "
         "4294967296"},
        {"*2\r\n$3\r\nSET\r\n$4294967293\r\n",
         "bad argument length in the replication stream: out of range [0,4294967292], got "
         "4294967293"},
    };
    for (const auto& c : cases) {
        StringInput in(c.in, 3);
        BufferedReader r(&in, "s");
        CommandArgs argv;
        EXPECT_EQ(readCommand(r, argv).msg, c.err) << c.in;
    }
    StringInput in(std::string(100, 'a'), 1000);
    BufferedReader r(&in, "s");
    std::string line;
    EXPECT_EQ(r.readLine(line, 10).msg, "s sent a line longer than 10");
}

// The handshake names a Valkey release, so that a Valkey source writes the newest format the
// tool reads, in a command of its own: a source that does not know the option (every Redis)
// refuses it and the handshake goes on, capabilities and all.
TEST(QuorelReplica, HandshakeNamesAReleaseApart) {
    RespPeer source([](const RespPeer::Command& cmd, size_t) -> RespPeer::Answer {
        if (cmd.at(0) == "PING") return {"+PONG\r\n"};
        if (cmd.at(0) == "SYNC") return {"$EOF:" + std::string(40, 'm') + "\r\n"};
        if (cmd.at(0) == "REPLCONF" && cmd.at(1) == "version")
            return {"-ERR Unrecognized REPLCONF option: version\r\n"};
        return {"+OK\r\n"};
    });
    auto link = ReplicaLink::open(source.addr(), {});
    ASSERT_TRUE(link.ok()) << link.err.msg;
    Error e = link.value->handshake({});
    ASSERT_FALSE(e) << e.msg;
    EXPECT_TRUE(link.value->header().endMarked);
    std::vector<RespPeer::Command> want = {
        {"PING"},
        {"REPLCONF", "listening-port", "0"},
        {"REPLCONF", "capa", "eof", "capa", "psync2"},
        {"REPLCONF", "version", "9.0.0"},
        {"SYNC"},
    };
    EXPECT_EQ(source.commands(), want);
}
