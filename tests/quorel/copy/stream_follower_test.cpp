// The command stream as the target writer is told it: each command with where it lies in the
// stream, its database mapped, transactions marked, replication traffic and flushes kept back.

#include "copy/stream_follower.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "resp.h"
#include "support/fake_writer.h"
#include "support/rdb_builder.h"
#include "support/sync_load.h"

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

// Under --filterdb=0 --targetdb=5: a key moved out of database 0 is deleted, one moved in is
// read from the source and restored, and the commands on it up to the offset it was read at
// are passed over; a SWAPDB with one side outside is a divergence, counted and recorded. Without
// a mapping the same commands go as they stand.
TEST(QuorelStreamFollower, CommandsNamingADatabase) {
    const std::string stream = encodeCommand({"MOVE", "out", "2"}) +
                               encodeCommand({"SELECT", "3"}) + encodeCommand({"MOVE", "in", "0"}) +
                               encodeCommand({"SELECT", "0"}) + encodeCommand({"INCR", "in"}) +
                               encodeCommand({"SWAPDB", "0", "1"}) + encodeCommand({"INCR", "in"});
    const std::string payload = dumpOf(0, "41", 10);
    for (bool mapped : {true, false}) {
        SCOPED_TRACE(mapped ? "mapped" : "as they stand");
        SyncOptions o;
        if (mapped) {
            o.filterdb = 0;
            o.targetdb = 5;
        }
        FakeWriter writer;
        Stats stats;
        TextInput text(stream);
        BufferedReader reader(&text, "source s:1");
        PayloadAdapter adapter({10}, "t:1", stats);
        KeyFilter filter(o);
        StreamFollower follower(writer, adapter, filter, stats);
        follower.setHistory(std::string(40, 'a'));
        std::vector<std::string> fetched, recorded;
        // Read once the first INCR had run on the source: it is in the value.
        const int64_t readAt =
            1000 + static_cast<int64_t>(stream.size() - encodeCommand({"INCR", "in"}).size() -
                                        encodeCommand({"SWAPDB", "0", "1"}).size());
        StreamInput in{reader,
                       [](int64_t) { return Error{}; },
                       "s:1",
                       [] {},
                       [&](int64_t db, const std::string& key) -> Result<SourceValue> {
                           fetched.push_back(std::to_string(db) + " " + key);
                           return {{true, payload, 5000, readAt}, {}};
                       },
                       [&](const std::string& why) { recorded.push_back(why); }};
        testing::internal::CaptureStderr();
        (void)follower.follow(in, 1000);
        const std::string log = testing::internal::GetCapturedStderr();
        std::vector<std::string> got;
        for (const auto& c : writer.calls) got.push_back(line(c));
        if (mapped) {
            EXPECT_EQ(got,
                      (std::vector<std::string>{"apply db5 DEL out",
                                                "apply db5 RESTORE in 5000 " + payload + " REPLACE",
                                                "apply db5 INCR in"}));
            EXPECT_EQ(fetched, (std::vector<std::string>{"0 in"}));
            EXPECT_EQ(stats.sourceFaults.divergences.load(), 1u);
            ASSERT_EQ(recorded.size(), 1u);
            EXPECT_NE(recorded[0].find("SWAPDB 0 1"), std::string::npos) << recorded[0];
            EXPECT_NE(log.find("DIVERGENCE: SWAPDB 0 1"), std::string::npos) << log;
        } else {
            EXPECT_EQ(got, (std::vector<std::string>{"apply db0 MOVE out 2", "apply db3 MOVE in 0",
                                                     "apply db0 INCR in", "apply db0 SWAPDB 0 1",
                                                     "apply db0 INCR in"}));
            EXPECT_TRUE(fetched.empty());
            EXPECT_EQ(stats.sourceFaults.divergences.load(), 0u);
        }
    }
}

// The built tool under --filterdb=0 --targetdb=5 between real servers: MOVE and COPY … DB never
// reach a database the operator did not give it, a key moved or copied in arrives with its
// value, a SELECT inside a transaction is followed, and a SWAPDB with a side outside is a
// divergence that /stats counts and quorel verify reports.
TEST(QuorelStreamFollowerDatabases, UnderAMapping) {
    auto source = startServer();
    auto target = startServer();
    ASSERT_TRUE(source && target);
    RespClient s(source->addr()), s3(source->addr()), t(target->addr());
    s.call({"SET", "seed", "1"});
    const std::vector<std::string> mapping = {"--psync", "--filterdb=0", "--targetdb=5"};
    Tool tool(source->addr(), target->addr(), mapping);
    ASSERT_TRUE(tool.proc->waitFor("sync rdb done", 1, 30s)) << tool.proc->log();
    s.call({"SET", "m", "x"});
    s.call({"MOVE", "m", "2"});
    s.call({"SET", "c", "v"});
    s.call({"COPY", "c", "c2", "DB", "3"});
    s3.call({"SELECT", "3"});
    s3.call({"SET", "in1", "from3"});
    s3.call({"MOVE", "in1", "0"});
    s3.call({"SET", "in2", "v2"});
    s3.call({"COPY", "in2", "cp2", "DB", "0"});
    s.call({"INCR", "n"});
    s.call({"APPEND", "in1", "+"});
    s.call({"MULTI"});
    s.call({"SET", "t1", "a"});
    s.call({"SELECT", "1"});
    s.call({"SET", "t2", "b"});
    s.call({"SELECT", "0"});
    s.call({"SET", "t3", "c"});
    s.call({"EXEC"});
    ASSERT_TRUE(eventually(
        [&] {
            return statNumber(tool.stats(), "repl_offset") ==
                   infoNumber(infoOf(source->addr(), "replication"), "master_repl_offset");
        },
        20s))
        << tool.stats();
    EXPECT_TRUE(eventually(
        [&] {
            return t.call({"SELECT", "5"}), t.call({"GET", "t3"}).str == "c";
        },
        10s));
    for (int db : {0, 1, 2, 3}) {
        t.call({"SELECT", std::to_string(db)});
        // Database 0 holds the tool's own checkpoint only.
        EXPECT_EQ(t.call({"DBSIZE"}).integer, db == 0 ? 1 : 0) << "target database " << db;
    }
    t.call({"SELECT", "5"});
    EXPECT_EQ(t.call({"EXISTS", "m"}).integer, 0);
    EXPECT_EQ(t.call({"GET", "in1"}).str, "from3+");
    EXPECT_EQ(t.call({"GET", "cp2"}).str, "v2");
    EXPECT_EQ(t.call({"EXISTS", "t2"}).integer, 0);
    ProcResult equal =
        runProcess({QUOREL_BIN, "verify", "--from=" + source->addr(), "--target=" + target->addr(),
                    "--filterdb=0", "--targetdb=5", "--rounds=1"});
    EXPECT_EQ(equal.status, 0) << equal.err;

    s.call({"SELECT", "1"});
    s.call({"SET", "b", "s1"});
    s.call({"SWAPDB", "0", "1"});
    ASSERT_TRUE(eventually([&] { return statNumber(tool.stats(), "divergences") == 1; }, 20s))
        << tool.stats() << tool.proc->log();
    EXPECT_EQ(linesWith(tool.proc->log(), "DIVERGENCE: SWAPDB 0 1"), 1u) << tool.proc->log();
    ProcResult v =
        runProcess({QUOREL_BIN, "verify", "--from=" + source->addr(), "--target=" + target->addr(),
                    "--filterdb=0", "--targetdb=5", "--rounds=1"});
    EXPECT_EQ(v.status, 1) << v.err;
    EXPECT_NE(v.err.find("could not express"), std::string::npos) << v.err;
    EXPECT_NE(v.err.find("SWAPDB 0 1"), std::string::npos) << v.err;
}
