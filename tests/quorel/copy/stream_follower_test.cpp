// The command stream as the target writer is told it: each command with where it lies in the
// stream, its database mapped, transactions marked, replication traffic and flushes kept back.

#include "copy/stream_follower.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "resp.h"
#include "support/fake_writer.h"

namespace {

class TextInput : public InputStream {
  public:
    explicit TextInput(std::string text) : text_(std::move(text)) {}
    Result<size_t> readSome(char* buf, size_t n) override {
        size_t k = std::min(n, text_.size() - at_);
        std::memcpy(buf, text_.data() + at_, k);
        at_ += k;
        return {k, {}};
    }

  private:
    std::string text_;
    size_t at_ = 0;
};

struct Followed {
    FakeWriter writer;
    Stats stats;
    std::vector<int64_t> acks;
    Error end;
    std::string log;
};

// Follows stream, whose first byte follows offset 1000, into a recording writer for a target
// that runs commands.
void follow(const std::string& stream, const SyncOptions& o, Followed& f,
            TargetCommands commands = {}) {
    TextInput text(stream);
    BufferedReader reader(&text, "source s:1");
    PayloadAdapter adapter({10}, "t:1", f.stats);
    KeyFilter filter(o);
    StreamFollower follower(f.writer, adapter, filter, f.stats, std::move(commands));
    follower.setHistory(std::string(40, 'a'));
    StreamInput in{reader,
                   [&](int64_t at) -> Error {
                       f.acks.push_back(at);
                       return {};
                   },
                   "s:1", [] {}};
    testing::internal::CaptureStderr();
    f.end = follower.follow(in, 1000);
    f.log = testing::internal::GetCapturedStderr();
}

std::string line(const FakeWriter::Call& c) {
    std::string s = c.what;
    if (c.what == "apply") s += " db" + std::to_string(c.db);
    for (const auto& a : c.args) s += " " + a;
    return s;
}

}  // namespace

TEST(QuorelStreamFollower, CommandsInOrderWithTheirPlaces) {
    const std::string select = encodeCommand({"SELECT", "2"});
    const std::string set = encodeCommand({"SET", "k", "v"});
    const std::string multi = encodeCommand({"MULTI"});
    const std::string incr = encodeCommand({"INCR", "n"});
    const std::string exec = encodeCommand({"EXEC"});
    const std::string ping = encodeCommand({"PING"});
    const std::string getack = encodeCommand({"REPLCONF", "GETACK", "*"});
    const std::string flush = encodeCommand({"FLUSHALL"});
    Followed f;
    follow(select + set + "\n" + multi + incr + exec + ping + getack + flush, SyncOptions{}, f);

    std::vector<std::string> got;
    for (const auto& c : f.writer.calls) got.push_back(line(c));
    EXPECT_EQ(got, (std::vector<std::string>{"apply db2 SET k v", "begin", "apply db2 INCR n",
                                             "end", "keepalive"}));
    // Places count every byte: a command's begins where the one before it ended, keep-alive
    // newlines between them included; a transaction ends at its EXEC.
    const int64_t setStart = 1000 + static_cast<int64_t>(select.size());
    const int64_t setEnd = setStart + static_cast<int64_t>(set.size());
    EXPECT_EQ(f.writer.calls[0].at.start, setStart);
    EXPECT_EQ(f.writer.calls[0].at.end, setEnd);
    EXPECT_EQ(f.writer.calls[0].at.sourceDb, 2);
    EXPECT_EQ(f.writer.calls[0].at.replId, std::string(40, 'a'));
    const int64_t multiStart = setEnd;
    const int64_t execEnd =
        multiStart + 1 + static_cast<int64_t>(multi.size() + incr.size() + exec.size());
    EXPECT_EQ(f.writer.calls[1].at.start, multiStart);
    EXPECT_EQ(f.writer.calls[3].at.end, execEnd);
    // The writer hears where the stream stands after every command, the last one included.
    ASSERT_FALSE(f.writer.advances.empty());
    const int64_t total =
        1000 + static_cast<int64_t>(select.size() + set.size() + 1 + multi.size() + incr.size() +
                                    exec.size() + ping.size() + getack.size() + flush.size());
    EXPECT_EQ(f.writer.advances.back().end, total);
    // GETACK is answered with the offset before it; FLUSHALL is counted, never applied.
    EXPECT_EQ(f.acks,
              (std::vector<int64_t>{total - static_cast<int64_t>(getack.size() + flush.size())}));
    EXPECT_EQ(f.stats.commandsSkipped.load(), 1u);
    EXPECT_EQ(f.stats.replOffset.load(), total);
    // The stream's end is a lost source, so the copy reconnects rather than ends.
    EXPECT_TRUE(f.end.connectionLost()) << f.end.msg;
    EXPECT_NE(f.end.msg.find("lost the source s:1"), std::string::npos) << f.end.msg;
}

// The databases the options map and filter, and a target without the database: skipped and
// counted, never applied elsewhere.
TEST(QuorelStreamFollower, DatabasesMappedFilteredOrMissing) {
    const std::string stream = encodeCommand({"SET", "a", "0"}) + encodeCommand({"SELECT", "1"}) +
                               encodeCommand({"SET", "b", "1"}) + encodeCommand({"SELECT", "9"}) +
                               encodeCommand({"SET", "c", "9"});
    struct Case {
        const char* name;
        std::optional<int64_t> filterdb, targetdb;
        std::vector<std::string> want;
        uint64_t skipped;
    } cases[] = {
        {"as they are", {}, {}, {"apply db0 SET a 0", "apply db1 SET b 1"}, 1},
        {"one database", 1, {}, {"apply db1 SET b 1"}, 2},
        {"one database mapped", 1, 5, {"apply db5 SET b 1"}, 2},
        {"all mapped", {}, 4, {"apply db4 SET a 0", "apply db4 SET b 1", "apply db4 SET c 9"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SyncOptions o;
        o.filterdb = c.filterdb;
        o.targetdb = c.targetdb;
        Followed f;
        follow(stream, o, f);
        std::vector<std::string> got;
        for (const auto& call : f.writer.calls) got.push_back(line(call));
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(f.stats.commandsSkipped.load(), c.skipped);
    }
}

// Bytes that are no command end the stream as a fault of the source, not as a lost connection.
TEST(QuorelStreamFollower, GarbageIsNoLostConnection) {
    Followed f;
    follow(encodeCommand({"SET", "a", "1"}) + "+OK\r\n", SyncOptions{}, f);
    EXPECT_EQ(f.writer.calls.size(), 1u);
    EXPECT_FALSE(f.end.connectionLost()) << f.end.msg;
    EXPECT_EQ(f.end.kind, ErrorKind::Protocol) << f.end.msg;
}

// Commands the target lacks never reach it: rewritten into commands it has, as one unit of
// their own outside a source transaction; skipped where they have no effect the target can
// hold; refused alone, so that the rest of a source transaction still goes.
TEST(QuorelStreamFollower, CommandsFittedToTheTarget) {
    const std::string hsetex =
        encodeCommand({"HSETEX", "h", "PXAT", "1900000000000", "FIELDS", "1", "a", "1"});
    const std::string tx = encodeCommand({"MULTI"}) + encodeCommand({"INCR", "n"}) +
                           encodeCommand({"VADD", "v", "VALUES", "1", "0.5", "e"}) +
                           encodeCommand({"RPUSH", "l", "x"}) + encodeCommand({"EXEC"});
    const std::string expire = encodeCommand({"HPEXPIREAT", "h", "5", "FIELDS", "1", "a"});
    struct Case {
        const char* target;
        std::vector<std::string> want;
        uint64_t rewritten, unsupported, skipped, ttlsDropped;
    } cases[] = {
        {"7.4.1",
         {"begin", "apply db0 HSET h a 1", "apply db0 HPEXPIREAT h 1900000000000 FIELDS 1 a", "end",
          "begin", "apply db0 INCR n", "apply db0 RPUSH l x", "end",
          "apply db0 HPEXPIREAT h 5 FIELDS 1 a"},
         1,
         1,
         0,
         0},
        {"7.0.15",
         {"apply db0 HSET h a 1", "begin", "apply db0 INCR n", "apply db0 RPUSH l x", "end"},
         1,
         1,
         1,
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        Followed f;
        follow(hsetex + tx + expire, SyncOptions{}, f,
               TargetCommands::fromRelease("redis", c.target));
        std::vector<std::string> got;
        for (const auto& call : f.writer.calls) got.push_back(line(call));
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(f.stats.commandsRewritten.load(), c.rewritten);
        EXPECT_EQ(f.stats.commandsUnsupported.load(), c.unsupported);
        EXPECT_EQ(f.stats.commandsFailed.load(), c.unsupported);
        EXPECT_EQ(f.stats.commandsSkipped.load(), c.skipped);
        EXPECT_EQ(f.stats.hashFieldTtlsDropped.load(), c.ttlsDropped);
        EXPECT_NE(f.log.find("difference declared: key \"v\": VADD not applied"), std::string::npos)
            << f.log;
        EXPECT_EQ(f.log.find("difference declared: key \"h\"") != std::string::npos,
                  c.ttlsDropped > 0)
            << f.log;
    }
}
