// End to end: the built tool verifies real servers made equal by `quorel sync`, finds what was
// changed afterwards, and fails cleanly on servers it cannot read.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <thread>

#include "escape.h"
#include "keys/own_keys.h"
#include "resp.h"
#include "support/eventually.h"
#include "support/proc.h"
#include "support/redis.h"
#include "support/resp_client.h"
#include "support/resp_peer.h"
#include "wire/hash_slot.h"

namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// prefix and the decimal n (also where a literal + std::to_string trips g++ 12's -Wrestrict).
std::string numbered(std::string prefix, int64_t n) {
    prefix += std::to_string(n);
    return prefix;
}

// runVerify fills this by position, so the order of the fields has to stay as it is there.
struct VerifyRun {
    // The tests expect 0 when the servers are equal, 1 when keys differ and 2 when the run could
    // not be done.
    int status = -1;
    std::string err;   // standard error without time stamps
    std::string out;   // standard output
    // Expected to be empty after a run that failed with status 2.
    std::string json;  // the --json file
};

// Each run gets a directory of its own, so a result left by an earlier run cannot be taken for
// this one's. The extra options go after the fixed ones.
VerifyRun runVerify(const std::string& from, const std::string& target, Args more = {}) {
    TempDir dir;
    const std::string json = dir.path() + "/result.json";
    Args argv = {QUOREL_BIN, "verify", "--from=" + from, "--target=" + target, "--json=" + json};
    argv.insert(argv.end(), more.begin(), more.end());
    ProcResult r = runProcess(argv, "", {}, 120);
    // The file is read while dir is still alive, since the returned value is built before the
    // local objects are destroyed.
    return {r.status, stripStamps(r.err), r.out, readText(json)};
}

// Copies source into target with the built sync tool and stops it once the copy is complete.
void syncOnce(const std::string& source, const std::string& target, Args more = {}) {
    TempDir dir;
    Args argv = {QUOREL_BIN, "sync", "--from=" + source, "--target=" + target};
    argv.insert(argv.end(), more.begin(), more.end());
    BackgroundProcess tool(argv, dir.path());
    // The log line marks the end of the full copy. A failed ASSERT returns only from this
    // function, so the calling test is marked as failed but goes on. The tool does not outlive
    // this function, so what a test changes later on either server is not copied.
    ASSERT_TRUE(tool.waitFor("sync rdb done", 1, 60s)) << tool.log();
}

// The JSON entry of one differing key, up to the start of its reason.
std::string entry(int64_t db, const std::string& key, const std::string& kind,
                  const std::string& reason) {
    // Relies on the fields standing in the order db, key, kind, reason. The closing quote of the
    // reason is left off, so callers may pass just its beginning. The reason is inserted as it is,
    // unlike the key, so callers must write quotes in it already escaped, as in hash field \"f2\".
    return "\"db\":" + std::to_string(db) + ",\"key\":" + jsonString(key) + ",\"kind\":\"" + kind +
           "\",\"reason\":\"" + reason;
}

// Counts the "kind" field, which stands once in each difference; the totals under "counts" use the
// kinds' names as fields and so do not add to it.
size_t differences(const std::string& json) {
    size_t n = 0;
    for (size_t at = json.find("\"kind\":"); at != std::string::npos;
         at = json.find("\"kind\":", at + 1))
        ++n;
    return n;
}

// Every kind of value, some large enough for the table encodings, in databases 0 and 1.
void fillSource(const std::string& addr) {
    RespClient c(addr);
    // The binary key and value are built with explicit lengths, 5 and 2, because a plain literal
    // would end at its zero byte. The XREADGROUP with COUNT 1 leaves one of the two stream entries
    // pending for c1 and the other undelivered.
    std::vector<Args> cmds = {
        {"SET", "str", "hello world"},
        {"SET", "int", "12345"},
        {"SET", "ttl", "v", "PX", "3600000"},
        {"SET", "ttl2", "v", "PX", "3600000"},
        {"SET", std::string("bin\0\xff", 5), std::string("\x01\0", 2)},
        {"RPUSH", "list", "a", "b", "c", "d", "e"},
        {"RPUSH", "list2", "x", "y"},
        {"HSET", "hash", "f1", "v1", "f2", "2"},
        {"SADD", "intset", "1", "2", "300", "-5"},
        {"SADD", "set", "x", "y", "z"},
        {"ZADD", "zset", "1", "a", "2.5", "b", "-3", "c"},
        {"XADD", "stream", "1-1", "f", "v"},
        {"XADD", "stream", "2-1", "f", "w", "g", "x"},
        {"XGROUP", "CREATE", "stream", "g1", "0"},
        {"XREADGROUP", "GROUP", "g1", "c1", "COUNT", "1", "STREAMS", "stream", ">"},
        // A user's key that begins as the tool's own do is copied and verified like any other.
        {"SET", std::string(kOwnKeyPrefix) + "user-data", "1"},
    };
    Args list{"RPUSH", "biglist"}, set{"SADD", "bigset"}, zset{"ZADD", "bigzset"},
        hash{"HSET", "bighash"};
    // The argument order differs by command: ZADD takes the score before the member, HSET the
    // field before the value. Scores go from 0 to 299.5 in steps of one half.
    for (int i = 0; i < 600; ++i) {
        std::string v = numbered("member-", i);
        list.push_back(v);
        set.push_back(v);
        zset.insert(zset.end(), {std::to_string(i * 0.5), v});
        hash.insert(hash.end(), {v, std::to_string(i)});
    }
    cmds.insert(cmds.end(), {list, set, zset, hash});
    for (const auto& cmd : cmds) {
        Reply r = c.call(cmd);
        // Replies are checked here so that a command the server refuses fails the setup, and does
        // not silently leave a kind of value out of all the tests.
        ASSERT_FALSE(r.isError()) << cmd[0] << ": " << r.str;
    }
    // Values of several MiB: the fetch window shrinks for them.
    for (int i = 0; i < 4; ++i)
        c.call({"SET", numbered("large:", i), std::string(3 << 20, 'a' + i)});
    // More keys than the fetch window holds, so it turns over many times.
    for (int i = 0; i < 5000; i += 500) {
        // Ten commands of 500 keys each, k:0 to k:4999.
        Args mset{"MSET"};
        for (int k = i; k < i + 500; ++k) mset.insert(mset.end(), {numbered("k:", k), "v"});
        c.call(mset);
    }
    // SELECT holds for the rest of this connection, so whatever is added after it lands in
    // database 1. That database must keep exactly two keys, as CopyIsEqual expects two to be
    // checked there.
    c.call({"SELECT", "1"});
    c.call({"SET", "db1key", "x"});
    c.call({"RPUSH", "db1list", "a", "b"});
}

}  // namespace

// One source for the suite; each test copies it into targets of its own.
class QuorelVerifyStandalone : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        std::string why;
        RedisServer::Options o;
        // Without this the source would wait some seconds for further replicas before each full
        // copy, and each test makes one or more.
        o.extra = {"--repl-diskless-sync-delay", "0"};
        // Ownership passes to the raw pointer here and ends with the delete in TearDownTestSuite.
        source_ = RedisServer::start(o, &why).release();
        ASSERT_NE(source_, nullptr) << why;
        fillSource(source_->addr());
        RespClient c(source_->addr());
        // DBSIZE counts only the selected database, so the sum is taken over databases 0 and 1,
        // the two that fillSource writes to.
        keys_ = c.call({"DBSIZE"}).integer;
        c.call({"SELECT", "1"});
        keys_ += c.call({"DBSIZE"}).integer;
    }
    static void TearDownTestSuite() {
        delete source_;
        source_ = nullptr;
    }

    // Returns null if the server does not start, so each caller asserts on the result. EXPECT is
    // used because an ASSERT cannot stand in a function that returns a value. The config goes to
    // the new server, syncArgs to the sync tool.
    static std::unique_ptr<RedisServer> syncedTarget(const Args& config = {}, Args syncArgs = {}) {
        std::string why;
        RedisServer::Options o;
        o.extra = config;
        auto t = RedisServer::start(o, &why);
        EXPECT_TRUE(t) << why;
        if (t) syncOnce(source_->addr(), t->addr(), syncArgs);
        return t;
    }

    static inline RedisServer* source_ = nullptr;
    // Counted once after filling, so tests that change the source must put it back as it was, or
    // the totals in other tests would no longer match.
    static inline int64_t keys_ = 0;
};

// Covers three runs: the whole source against a full copy, database 1 against its copy in database
// 5, and database 1 against a database of the same number that was left empty.
TEST_F(QuorelVerifyStandalone, CopyIsEqual) {
    auto target = syncedTarget();
    ASSERT_TRUE(target);
    EXPECT_EQ(
        RespClient(target->addr()).call({"GET", std::string(kOwnKeyPrefix) + "user-data"}).str, "1")
        << "a user's key is copied whatever its first bytes";
    VerifyRun r = runVerify(source_->addr(), target->addr());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(std::to_string(keys_) + " keys checked"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("the target holds every key as the source does"), std::string::npos);
    // Searching backwards from position 0 can match only at the start, so this requires "equal" to
    // be the first field, not just present somewhere.
    EXPECT_EQ(r.json.rfind("{\"equal\":true,", 0), 0u) << r.json;
    EXPECT_NE(r.json.find("\"keys_checked\":" + std::to_string(keys_)), std::string::npos);

    // Only database 1, copied into database 5, is checked against database 5.
    auto mapped = syncedTarget({}, {"--filterdb=1", "--targetdb=5"});
    ASSERT_TRUE(mapped);
    r = runVerify(source_->addr(), mapped->addr(), {"--filterdb=1", "--targetdb=5"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.json.find("\"keys_checked\":2,"), std::string::npos) << r.json;
    // Without --targetdb the source's database 1 is compared with the target's database 1. The
    // copy went into database 5, so db1key must be reported as missing.
    r = runVerify(source_->addr(), mapped->addr(), {"--filterdb=1", "--rounds=1"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.json.find(entry(1, "db1key", "missing", "missing on target")), std::string::npos);
}

// Keys only the target holds, in any database the source's are copied into, are differences of
// their own; another source's checkpoint holding what the tool writes and a temporary key are
// the tool's, a key of a checkpoint's name holding anything else is not.
TEST_F(QuorelVerifyStandalone, KeysOnlyOnTheTarget) {
    auto target = syncedTarget();
    ASSERT_TRUE(target);
    RespClient t(target->addr());
    const std::string id(40, 'a');
    // This hash has the fields of a checkpoint the tool writes, a position and an owner, and its
    // key comes from the tool's own naming function. It must therefore not be counted as an extra
    // key.
    t.call({"HSET", checkpointKey("10.9.9.9:1"), "pos", id + " 5 0", "owner", "0123456789abcdef"});
    t.call({"SET", temporaryKey("k:1"), "half built"});
    // The name is that of a slot checkpoint but the value is a plain string, so the name alone
    // must not be enough to leave the key out.
    const std::string oddCheckpoint = slotCheckpointKey("10.9.9.8:1", 3);
    t.call({"SET", oddCheckpoint, "a user's"});
    t.call({"SET", "stale", "1"});
    t.call({"SELECT", "1"});
    t.call({"SET", "stale1", "1"});
    // The source has nothing in database 5, yet without a database filter the target's keys there
    // still count as extra.
    t.call({"SELECT", "5"});
    t.call({"SET", "elsewhere", "1"});

    VerifyRun r = runVerify(source_->addr(), target->addr(), {"--rounds=2"});
    EXPECT_EQ(r.status, 1) << r.err;
    // Six keys were added to the target. The checkpoint and the temporary key do not count, which
    // leaves stale, the odd checkpoint, stale1 and elsewhere.
    EXPECT_NE(r.err.find("4 keys differ (missing 0, type 0, value 0, expiry 0, unreadable 0, "
                         "extra 4)"),
              std::string::npos)
        << r.err;
    for (const auto& [db, key] : std::vector<std::pair<int, std::string>>{
             {0, "stale"}, {0, oddCheckpoint}, {1, "stale1"}, {5, "elsewhere"}})
        EXPECT_NE(r.json.find(entry(db, key, "extra", "only on the target")), std::string::npos)
            << key << "\n"
            << r.json;
    // The exact number also rules out that the checkpoint or the temporary key is listed, which
    // the searches above would not show.
    EXPECT_EQ(differences(r.json), 4u);

    // Database 0 into database 5: each of its keys is missing there, and "elsewhere" is extra.
    struct Case {
        Args more;
        int status;
        // With --filterdb=1 only stale1 is left. The key filter matches by prefix and in every
        // database, so "stale" finds both stale and stale1. Database 0 into 5 leaves only
        // elsewhere.
        size_t extras;
    } cases[] = {
        {{"--ignore-extra"}, 0, 0},
        {{"--filterdb=1"}, 1, 1},
        {{"--filterkey=stale"}, 1, 2},
        {{"--filterdb=0", "--targetdb=5"}, 1, 1},
    };
    for (const Case& c : cases) {
        Args more = c.more;
        more.push_back("--rounds=1");
        r = runVerify(source_->addr(), target->addr(), more);
        SCOPED_TRACE(c.more.front());
        EXPECT_EQ(r.status, c.status) << r.err;
        size_t extras = 0;
        // Counted by this kind alone, since the last case also lists each key of database 0 as
        // missing, and differences() would count those too.
        for (size_t at = r.json.find("\"kind\":\"extra\""); at != std::string::npos;
             at = r.json.find("\"kind\":\"extra\"", at + 1))
            ++extras;
        EXPECT_EQ(extras, c.extras) << r.json;
    }
}

// Each change made after the copy is found with its kind and reason, and nothing else is.
TEST_F(QuorelVerifyStandalone, FindsEachChangeByKind) {
    auto target = syncedTarget();
    ASSERT_TRUE(target);
    struct Change {
        const char* name;
        // Says which server is changed, and so the direction of the reason: a field added on the
        // source is missing on the target, and a member removed there is only on the target.
        bool onSource;
        int db;
        std::string key;
        Args cmd;
        // The reason is matched at its start and reasonEnd at its end, because the time between
        // them changes from run to run. "ttl 3" fits the source's keys with one hour to live,
        // 3600000 ms, for as long as at least 3000000 ms remain, that is for ten minutes after the
        // source was filled.
        std::string kind, reason, reasonEnd;
    } changes[] = {
        {"key deleted", false, 0, "str", {"DEL", "str"}, "missing", "missing on target", ""},
        {"type changed",
         false,
         0,
         "list2",
         {"SET", "list2", "x"},
         "type",
         "type list vs string",
         ""},
        {"list element",
         false,
         0,
         "list",
         {"LSET", "list", "3", "X"},
         "value",
         "list element 3 differs",
         ""},
        {"hash field added",
         false,
         0,
         "hash",
         {"HSET", "hash", "added", "1"},
         "value",
         "hash field \\\"added\\\" only on target",
         ""},
        {"hash field added on the source",
         true,
         0,
         "bighash",
         {"HSET", "bighash", "zz", "1"},
         "value",
         "hash field \\\"zz\\\" missing on target",
         ""},
        {"set member removed on the source",
         true,
         0,
         "set",
         {"SREM", "set", "x"},
         "value",
         "set member \\\"x\\\" only on target",
         ""},
        {"ttl changed", false, 0, "ttl", {"PEXPIRE", "ttl", "900000"}, "expiry", "ttl 3", ""},
        {"ttl removed", false, 0, "ttl2", {"PERSIST", "ttl2"}, "expiry", "ttl 3", " vs none"},
        {"stream entry added",
         false,
         0,
         "stream",
         {"XADD", "stream", "3-1", "f", "x"},
         "value",
         "stream entry 3-1 only on target",
         ""},
        {"key deleted in database 1",
         false,
         1,
         "db1key",
         {"DEL", "db1key"},
         "missing",
         "missing on target",
         ""},
    };
    // The source is shared: what is changed there is put back at the end.
    RespClient src(source_->addr());
    // Holds the payloads of the source keys as they were, taken before any change is made. Both
    // keys changed on the source are in database 0, which is where src stays.
    std::map<std::string, std::string> saved;
    for (const auto& c : changes)
        if (c.onSource) saved[c.key] = src.call({"DUMP", c.key}).str;
    for (const auto& c : changes) {
        RespClient conn(c.onSource ? source_->addr() : target->addr());
        // Each change has its own connection, so a SELECT made for one cannot send the next to the
        // wrong database.
        conn.call({"SELECT", std::to_string(c.db)});
        Reply r = conn.call(c.cmd);
        ASSERT_FALSE(r.isError()) << c.name << ": " << r.str;
    }

    // Nothing writes to the servers now, so one round is enough; further rounds would only read
    // the differing keys again.
    VerifyRun all = runVerify(source_->addr(), target->addr(), {"--rounds=1"});
    VerifyRun db0 = runVerify(source_->addr(), target->addr(), {"--rounds=1", "--filterdb=0"});
    // Done before any check, so a failed ASSERT below cannot leave the shared source changed for
    // the next test. A time to live of 0 means none, which fits as neither key had one.
    for (const auto& [key, dump] : saved) src.call({"RESTORE", key, "0", dump, "REPLACE"});

    EXPECT_EQ(all.status, 1) << all.err;
    EXPECT_EQ(differences(all.json), std::size(changes)) << all.json;
    // The totals follow from the table: str and db1key are missing, list2 changes type, ttl and
    // ttl2 differ in expiry, and the other five changes are to values, ten in all.
    EXPECT_NE(all.json.find("\"counts\":{\"missing\":2,\"type\":1,\"value\":5,\"expiry\":2,"),
              std::string::npos)
        << all.json;
    for (const auto& c : changes) {
        size_t at = all.json.find(entry(c.db, c.key, c.kind, c.reason));
        ASSERT_NE(at, std::string::npos) << c.name << "\n" << all.json;
        // The first quote followed by a brace ends the entry. Quotes inside a reason are followed
        // by other text, so they do not end it early. With an empty reasonEnd the comparison is of
        // two empty strings and holds without saying anything.
        size_t end = all.json.find("\"}", at);
        EXPECT_EQ(all.json.substr(end - c.reasonEnd.size(), c.reasonEnd.size()), c.reasonEnd)
            << c.name;
        // Standard error must name the same key and kind as the JSON, with the key in its
        // printable form.
        EXPECT_NE(all.err.find("\"" + printable(c.key) + "\" " + c.kind + ": "), std::string::npos)
            << c.name << "\n"
            << all.err;
    }
    // A database filtered out is not looked at.
    EXPECT_EQ(db0.status, 1) << db0.err;
    // One less than the whole table, because the deletion of db1key is the only change in database
    // 1.
    EXPECT_EQ(differences(db0.json), std::size(changes) - 1) << db0.json;
    EXPECT_EQ(db0.json.find("db1key"), std::string::npos) << db0.json;

    // Key prefixes: "list" and "list2" only.
    VerifyRun lists =
        runVerify(source_->addr(), target->addr(), {"--rounds=1", "--filterkey=list"});
    EXPECT_EQ(lists.status, 1);
    // The filter matches the beginning of a key, so biglist is not included. Both matching keys
    // were changed, hence also two differences.
    EXPECT_NE(lists.json.find("\"keys_checked\":2,"), std::string::npos) << lists.json;
    EXPECT_EQ(differences(lists.json), 2u) << lists.json;
}

// Equal content in other encodings is equal: the target packs nothing, and its list holds
// one element per node.
TEST_F(QuorelVerifyStandalone, OtherEncodingsAreEqual) {
    auto target =
        syncedTarget({"--hash-max-listpack-entries", "0", "--set-max-intset-entries", "0",
                      "--zset-max-listpack-entries", "0", "--list-max-listpack-size", "1"});
    ASSERT_TRUE(target);
    RespClient t(target->addr()), s(source_->addr());
    // The list is built again by the target itself, so that its limit of one element per node
    // decides the layout, not the form in which the copy arrived.
    t.call({"DEL", "list"});
    t.call({"RPUSH", "list", "a", "b", "c", "d", "e"});
    for (const char* key : {"hash", "intset", "zset", "list"}) {
        // Equal bytes would be accepted without decoding, and the run below would then pass
        // without having compared two encodings.
        EXPECT_NE(t.call({"DUMP", key}).str, s.call({"DUMP", key}).str)
            << key << " would not be decoded";
    }
    VerifyRun r = runVerify(source_->addr(), target->addr(), {"--rounds=1"});
    EXPECT_EQ(r.status, 0) << r.err << r.json;
}

// Keys written while verification runs (the sync tool following them) are not reported once
// the rounds have read them again.
TEST(QuorelVerifyLive, WritesInFlightAreNotReported) {
    std::string why;
    RedisServer::Options o;
    o.extra = {"--repl-diskless-sync-delay", "0"};
    auto source = RedisServer::start(o, &why);
    ASSERT_TRUE(source) << why;
    auto target = RedisServer::start({}, &why);
    ASSERT_TRUE(target) << why;
    {
        RespClient c(source->addr());
        // Fifty commands of 1000 keys give key:0 to key:49999, each holding its own number as text
        // so that INCR can work on it.
        for (int i = 0; i < 50000; i += 1000) {
            Args mset{"MSET"};
            for (int k = i; k < i + 1000; ++k)
                mset.insert(mset.end(), {numbered("key:", k), std::to_string(k)});
            c.call(mset);
        }
    }
    TempDir dir;
    // Unlike in syncOnce, the tool keeps running for the whole test, so the target goes on
    // following the source while both are being read.
    BackgroundProcess tool(
        {QUOREL_BIN, "sync", "--from=" + source->addr(), "--target=" + target->addr()}, dir.path());
    ASSERT_TRUE(tool.waitFor("sync rdb done", 1, 60s)) << tool.log();

    std::atomic<bool> stop{false};
    std::atomic<int> writes{0};
    std::thread writer([&] {
        // The thread has a connection of its own and shares only the two atomics with the test.
        RespClient c(source->addr());
        // The fixed seed gives the same sequence of keys and commands on each run; how they fall
        // in time against the verification still varies.
        std::mt19937 rng(7);
        while (!stop) {
            // The range goes beyond the 50000 keys loaded, so about one write in six names a key
            // that was not there at the start.
            std::string k = numbered("key:", rng() % 60000);
            switch (rng() % 5) {
                case 0:
                    c.call({"INCR", k});
                    break;
                case 1:
                    c.call({"DEL", k});
                    break;
                case 2:
                    // Lifetimes run from 1000 to 100999 ms, so keys may also expire during the run
                    // and not only change by commands.
                    c.call({"SET", k, "x", "PX", std::to_string(1000 + rng() % 100000)});
                    break;
                case 3:
                    // The prefixes h and l keep hashes and lists apart from the strings, where
                    // HSET and RPUSH would be refused for the wrong type. An INCR on a key set to
                    // "x" is refused too; replies are not checked, as only the load matters.
                    c.call({"HSET", "h" + k, "f", std::to_string(rng())});
                    break;
                default:
                    c.call({"RPUSH", "l" + k, "x"});
            }
            ++writes;
        }
    });
    // Writes go on before and during the whole run, however slow the machine is.
    ASSERT_TRUE(eventually([&] { return writes.load() >= 100; }, 30s));
    // Taken just before the run, so that the later comparison shows that writes went on after it
    // began.
    int before = writes.load();
    VerifyRun r = runVerify(source->addr(), target->addr());
    // The writer is stopped and joined before the checks, since it refers to local objects of this
    // test.
    stop = true;
    writer.join();
    EXPECT_GT(writes.load(), before);
    EXPECT_EQ(r.status, 0) << r.err << r.json;
    EXPECT_EQ(r.json.rfind("{\"equal\":true,", 0), 0u) << r.json;
    // Had the tool ended early, the target would have stopped following the source, so its state
    // is checked together with the result.
    EXPECT_TRUE(tool.running()) << tool.log();
}

namespace {

// Key owners of a cluster, from its CLUSTER SLOTS.
std::vector<std::string> owners(const std::string& seed) {
    std::vector<std::string> owner(16384);
    RespClient c(seed);
    // Each range is its first slot, its last slot, then the nodes serving it with the master
    // first. Index 2 is therefore the master, whose fields 0 and 1 are address and port; replicas,
    // if there are any, are ignored.
    for (const auto& range : c.call({"CLUSTER", "SLOTS"}).elements) {
        std::string addr = range.elements.at(2).elements.at(0).str + ":" +
                           std::to_string(range.elements.at(2).elements.at(1).integer);
        // Both ends of a range belong to it, so the loop includes the last slot: 0 to 16383 covers
        // the whole vector.
        for (int64_t s = range.elements.at(0).integer; s <= range.elements.at(1).integer; ++s)
            owner[static_cast<size_t>(s)] = addr;
    }
    return owner;
}

std::string nodeId(const std::string& addr) {
    return RespClient(addr).call({"CLUSTER", "MYID"}).str;
}

}  // namespace

// A 3-master source cluster, filled across all slots, and a 3-master target cluster.
class QuorelVerifyCluster : public ::testing::Test {
  protected:
    // Runs once for the suite. The clusters are shared by the tests, so a test that moves slots
    // has to bring the cluster back to a settled state.
    static void SetUpTestSuite() {
        std::string why;
        source_ = RedisCluster::start(3, 0, &why).release();
        ASSERT_NE(source_, nullptr) << why;
        target_ = RedisCluster::start(3, 0, &why).release();
        ASSERT_NE(target_, nullptr) << why;
        for (const auto& n : source_->nodes)
            RespClient(n->addr()).call({"CONFIG", "SET", "repl-diskless-sync-delay", "0"});
        auto owner = owners(source_->seedAddr());
        std::map<std::string, std::unique_ptr<RespClient>> conns;
        for (const auto& n : source_->nodes)
            conns[n->addr()] = std::make_unique<RespClient>(n->addr());
        for (int i = 0; i < 3000; ++i) {
            std::string k = numbered("key:", i);
            // Each command goes straight to the master that owns the key's slot, as any other node
            // would answer MOVED and store nothing.
            RespClient& c = *conns[owner[static_cast<size_t>(keyHashSlot(k))]];
            // The remainder spreads the kinds evenly: 1000 strings with an hour to live, 1000
            // hashes and 1000 lists.
            if (i % 3 == 0)
                c.call({"SET", k, numbered("v", i), "PX", "3600000"});
            else if (i % 3 == 1)
                c.call({"HSET", k, "f", std::to_string(i), "g", "x"});
            else
                c.call({"RPUSH", k, "a", std::to_string(i)});
        }
        keys_ = 3000;
    }
    static void TearDownTestSuite() {
        delete source_;
        delete target_;
        source_ = target_ = nullptr;
    }

    // The target cluster made equal to the source by hand: each key restored at its owner.
    static void copyToTargetCluster() {
        auto srcOwner = owners(source_->seedAddr());
        auto dstOwner = owners(target_->seedAddr());
        std::map<std::string, std::unique_ptr<RespClient>> conns;
        // Connections are opened at first use and kept. The returned reference stays valid when a
        // later call adds another node, which matters below, where the source's connection is held
        // while the target's is looked up.
        auto conn = [&](const std::string& addr) -> RespClient& {
            auto& c = conns[addr];
            if (!c) c = std::make_unique<RespClient>(addr);
            return *c;
        };
        for (int i = 0; i < keys_; ++i) {
            std::string k = numbered("key:", i);
            size_t slot = static_cast<size_t>(keyHashSlot(k));
            RespClient& from = conn(srcOwner[slot]);
            std::string dump = from.call({"DUMP", k}).str;
            int64_t ttl = from.call({"PTTL", k}).integer;
            // PTTL gives -1 for a key without expiry, but RESTORE expects 0 for that and refuses
            // negative times, so the value is raised to at least 0. REPLACE lets the copy be
            // repeated over keys that exist.
            Reply r = conn(dstOwner[slot])
                          .call({"RESTORE", k, std::to_string(std::max<int64_t>(ttl, 0)), dump,
                                 "REPLACE"});
            ASSERT_FALSE(r.isError()) << r.str;
        }
    }

    static inline RedisCluster* source_ = nullptr;
    static inline RedisCluster* target_ = nullptr;
    static inline int keys_ = 0;
};

TEST_F(QuorelVerifyCluster, EveryMasterAgainstStandaloneTarget) {
    std::string why;
    auto target = RedisServer::start({}, &why);
    ASSERT_TRUE(target) << why;
    // The masters are copied one after another into the same server. Their slots do not overlap,
    // so no copy touches another's keys.
    for (const auto& n : source_->nodes) syncOnce(n->addr(), target->addr());

    VerifyRun r = runVerify(source_->seedAddr(), target->addr(), {"--cluster"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.json.find("\"keys_checked\":" + std::to_string(keys_) + ","), std::string::npos)
        << r.json;
    // The result has to name each master, though only the seed was given on the command line.
    for (const auto& n : source_->nodes)
        EXPECT_NE(r.json.find(jsonString(n->addr())), std::string::npos) << r.json;

    // One node alone: its own keys only.
    int64_t own = RespClient(source_->seedAddr()).call({"DBSIZE"}).integer;
    r = runVerify(source_->seedAddr(), target->addr());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.json.find("\"keys_checked\":" + std::to_string(own) + ","), std::string::npos);

    RespClient(target->addr()).call({"DEL", "key:7"});
    // Started from another node than before, since --cluster must find the masters from whichever
    // node it is given.
    r = runVerify(source_->nodes[2]->addr(), target->addr(), {"--cluster", "--rounds=1"});
    EXPECT_EQ(r.status, 1) << r.err;
    std::string owner = owners(source_->seedAddr())[static_cast<size_t>(keyHashSlot("key:7"))];
    // The difference must be attributed to the master that owns the key's slot, not to the node
    // that was named on the command line.
    EXPECT_NE(r.json.find("{\"source\":" + jsonString(owner) + "," +
                          entry(0, "key:7", "missing", "missing on target")),
              std::string::npos)
        << r.json;
    EXPECT_EQ(differences(r.json), 1u);
}

// One node of a cluster is compared with the target in the slots it serves: a key only on the
// target counts for the node whose slot it lies in, and for --cluster.
TEST_F(QuorelVerifyCluster, KeysOnlyOnTheTargetInTheNodesSlots) {
    std::string why;
    auto target = RedisServer::start({}, &why);
    ASSERT_TRUE(target) << why;
    for (const auto& n : source_->nodes) syncOnce(n->addr(), target->addr());
    const auto owner = owners(source_->seedAddr());
    RespClient(target->addr()).call({"SET", "stale", "1"});
    // Only the run against this master may report the key; for the others it lies outside their
    // slots.
    const std::string home = owner[static_cast<size_t>(keyHashSlot("stale"))];
    for (const auto& n : source_->nodes) {
        VerifyRun r = runVerify(n->addr(), target->addr(), {"--rounds=1"});
        EXPECT_EQ(r.status, n->addr() == home ? 1 : 0) << n->addr() << r.err;
    }
    VerifyRun r = runVerify(source_->seedAddr(), target->addr(), {"--cluster", "--rounds=1"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.json.find("{\"source\":" + jsonString(home) + "," +
                          entry(0, "stale", "extra", "only on the target")),
              std::string::npos)
        << r.json;
    // Exactly one, so the key is not reported once for each of the three masters.
    EXPECT_EQ(differences(r.json), 1u);
}

// Reads follow the target's slots: to where MOVED says a slot lives now (here a fake seed
// node that claims every slot and redirects every read), and, with ASKING, to where ASK says a
// key of a slot half-way to another master is.
TEST_F(QuorelVerifyCluster, AgainstClusterTarget) {
    copyToTargetCluster();
    VerifyRun r = runVerify(source_->seedAddr(), target_->seedAddr(), {"--cluster"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.json.find("\"keys_checked\":" + std::to_string(keys_) + ","), std::string::npos);

    const auto dstOwner = owners(target_->seedAddr());
    // Counted in the fake node's callback and read by the test, hence atomic.
    std::atomic<int> redirected{0};
    // Declared before it is assigned because the callback captures it by reference and asks it for
    // its port, which is known only once the peer exists.
    std::unique_ptr<RespPeer> stale;
    stale =
        std::make_unique<RespPeer>([&](const RespPeer::Command& cmd, size_t) -> RespPeer::Answer {
            if (cmd[0] == "PING") return {"+PONG\r\n"};
            if (cmd[0] == "INFO") return {"$17\r\ncluster_enabled:1\r\n"};
            if (cmd[0] == "CLUSTER") {
                // The fake node names itself as master of slots 0 to 16383, so at first each read
                // is sent to it.
                std::string port = std::to_string(stale->port());
                return {"*1\r\n*3\r\n:0\r\n:16383\r\n*3\r\n$9\r\n127.0.0.1\r\n:" + port +
                        "\r\n$2\r\nid\r\n"};
            }
            // Whatever was not answered above is taken as a read with the key as first argument,
            // counted, and sent on to the real owner of that key's slot.
            ++redirected;
            int slot = keyHashSlot(cmd.at(1));
            return {numbered("-MOVED ", slot) + " " + dstOwner[static_cast<size_t>(slot)] + "\r\n"};
        });
    // The fake node can redirect reads of keys, not walk the target's keys for those only on it.
    r = runVerify(source_->seedAddr(), stale->addr(), {"--cluster", "--ignore-extra"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.json.find("\"keys_checked\":" + std::to_string(keys_) + ","), std::string::npos);
    EXPECT_GT(redirected.load(), 0);
    // At two reads for a key, a tool that forgot each redirect would come here 6000 times for 3000
    // keys. Fewer shows that it remembers where slots have moved.
    EXPECT_LT(redirected.load(), 2 * keys_) << "later keys go straight to their owners";

    // ASK: a key migrated from its master to another while its slot is still migrating.
    auto keyOf = [&](int i) { return numbered("key:", i); };
    const std::string asked = keyOf(0);
    const int slot = keyHashSlot(asked);
    const std::string from = dstOwner[static_cast<size_t>(slot)];
    std::string to;
    for (const auto& n : target_->nodes)
        if (n->addr() != from) to = n->addr();
    const std::string slotText = std::to_string(slot);
    RespClient fromConn(from), toConn(to);
    // The importing side is set first. Once the other side is migrating it answers ASK for keys it
    // no longer has, and the node it points to must by then be ready to serve them.
    ASSERT_EQ(toConn.call({"CLUSTER", "SETSLOT", slotText, "IMPORTING", nodeId(from)}).str, "OK");
    ASSERT_EQ(fromConn.call({"CLUSTER", "SETSLOT", slotText, "MIGRATING", nodeId(to)}).str, "OK");
    // Every key of the slot moves, so that the slot can be handed over for good afterwards.
    for (const Reply& k : fromConn.call({"CLUSTER", "GETKEYSINSLOT", slotText, "100"}).elements) {
        // The address is split at its last colon because MIGRATE takes host and port as separate
        // arguments.
        ASSERT_EQ(fromConn
                      .call({"MIGRATE", to.substr(0, to.rfind(':')), to.substr(to.rfind(':') + 1),
                             k.str, "0", "5000"})
                      .str,
                  "OK");
    }
    // Makes sure the slot is in the wanted state: its owner no longer has the key and points
    // elsewhere. Otherwise the run below would pass without following an ASK.
    ASSERT_EQ(fromConn.call({"DUMP", asked}).str.rfind("ASK ", 0), 0u);
    // And one key that differs.
    std::string gone = keyOf(1);
    // The key to delete has to be in another slot, since keys of this one have left the owner and
    // a DEL sent there would be answered with a redirect. The search goes on through key:2, key:3
    // and so on until the slot differs.
    for (int i = 2; keyHashSlot(gone) == slot; ++i) gone = keyOf(i);
    RespClient(dstOwner[static_cast<size_t>(keyHashSlot(gone))]).call({"DEL", gone});

    r = runVerify(source_->seedAddr(), target_->seedAddr(), {"--cluster", "--rounds=1"});
    // Each node is told the slot's new owner before anything is checked, so a failing check cannot
    // leave the shared cluster with a slot between two masters.
    for (const auto& n : target_->nodes)
        RespClient(n->addr()).call({"CLUSTER", "SETSLOT", slotText, "NODE", nodeId(to)});
    EXPECT_EQ(r.status, 1) << r.err;
    // Only the deleted key may differ. The migrated keys would show up as missing if the ASK
    // replies were not followed.
    EXPECT_EQ(differences(r.json), 1u) << r.json;
    EXPECT_NE(r.json.find(entry(0, gone, "missing", "missing on target")), std::string::npos)
        << r.json;
}

// One healthy source with a password is set against several targets and options that must each
// stop the run. Each case expects status 2, a reason on the last line, no JSON and no password in
// the output.
TEST(QuorelVerifyFailures, RefusingOrLostServers) {
    std::string why;
    RedisServer::Options so;
    so.password = "right-pass";
    so.extra = {"--repl-diskless-sync-delay", "0"};
    auto source = RedisServer::start(so, &why);
    ASSERT_TRUE(source) << why;
    {
        RespClient c(source->addr(), "right-pass");
        Args mset{"MSET"};
        for (int k = 0; k < 3000; ++k) mset.insert(mset.end(), {numbered("k", k), "v"});
        c.call(mset);
    }
    RedisServer::Options no;
    // Renaming a command to an empty name disables it, so this server answers DUMP as an unknown
    // command.
    no.extra = {"--rename-command", "DUMP", ""};
    auto noDump = RedisServer::start(no, &why);
    ASSERT_TRUE(noDump) << why;
    auto plain = RedisServer::start({}, &why);
    ASSERT_TRUE(plain) << why;
    // Answers like an empty server for a while, then hangs up in the middle of the reads.
    std::atomic<int> reads{0};
    // Says PONG, reports cluster mode off and accepts SELECT, so the tool gets as far as reading
    // keys. It then answers as if each key were absent: a null reply for DUMP and -2, no such key,
    // for the rest.
    RespPeer dropping([&](const RespPeer::Command& cmd, size_t) -> RespPeer::Answer {
        if (cmd[0] == "PING") return {"+PONG\r\n"};
        if (cmd[0] == "INFO") return {"$17\r\ncluster_enabled:0\r\n"};
        if (cmd[0] == "SELECT") return {"+OK\r\n"};
        // The source has 3000 keys, so more than 1500 reads are needed and the connection closes
        // while some are still to come.
        if (++reads > 1500) return {"", true};
        return {cmd[0] == "DUMP" ? "$-1\r\n" : ":-2\r\n"};
    });
    // The port was free when it was asked for and nothing is started on it, so the connection is
    // refused.
    const std::string down = numbered("127.0.0.1:", freePort());

    struct Case {
        const char* name;
        std::string from, target;
        Args more;
        std::vector<std::string> want;  // any one of them
    } cases[] = {
        {"target refuses DUMP",
         source->addr(),
         noDump->addr(),
         {"--password=right-pass"},
         {"quorel verify: target " + noDump->addr() + ": DUMP refused: ERR unknown command"}},
        {"wrong password",
         source->addr(),
         plain->addr(),
         {"--password=Wr0ng-Pw"},
         {"quorel verify: source " + source->addr() + ": AUTH refused: WRONGPASS"}},
        {"no password",
         source->addr(),
         plain->addr(),
         {},
         {"quorel verify: source " + source->addr() + ": PING refused: NOAUTH"}},
        {"target password refused",
         source->addr(),
         plain->addr(),
         {"--password=right-pass", "--auth=t0p-secret"},
         {"quorel verify: target " + plain->addr() + ": AUTH refused: ERR"}},
        {"target down",
         source->addr(),
         down,
         {"--password=right-pass"},
         {"quorel verify: target: connect " + down + ": "}},
        {"target drops the connection",
         source->addr(),
         dropping.addr(),
         {"--password=right-pass"},
         {"quorel verify: target " + dropping.addr() + " closed the connection"}},
        {"not a cluster",
         source->addr(),
         plain->addr(),
         {"--password=right-pass", "--cluster"},
         {"quorel verify: source " + source->addr() + " is not in cluster mode"}},
    };
    for (const auto& c : cases) {
        VerifyRun r = runVerify(c.from, c.target, c.more);
        // Not 1, which would say that the servers were compared and found to differ.
        EXPECT_EQ(r.status, 2) << c.name << "\n" << r.err;
        EXPECT_TRUE(
            std::any_of(c.want.begin(), c.want.end(),
                        [&](const std::string& w) { return r.err.find(w) != std::string::npos; }))
            << c.name << "\n"
            << r.err;
        // The reason is the last line, and no password is anywhere.
        EXPECT_EQ(r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1).rfind("quorel verify: ", 0),
                  0u)
            << c.name << "\n"
            << r.err;
        for (const char* pw : {"right-pass", "Wr0ng-Pw", "t0p-secret"})
            EXPECT_EQ(r.err.find(pw), std::string::npos) << c.name;
        EXPECT_EQ(r.json, "") << c.name;
    }
    // Shows that the connection was lost in the middle of the reads and not earlier, while the
    // tool was still connecting.
    EXPECT_GT(reads.load(), 1500);
}

// Passwords on the command line do not show in the process list while verify runs.
TEST(QuorelVerifyFailures, PasswordsHiddenFromProcessList) {
    // Takes commands but does not answer them, so the tool stays waiting and its process can be
    // looked at while it runs.
    RespPeer silent([](const RespPeer::Command&, size_t) -> RespPeer::Answer { return {}; });
    TempDir dir;
    BackgroundProcess verify(
        {QUOREL_BIN, "verify", "--from=" + silent.addr(), "--target=" + silent.addr(),
         "--password=s3cret-src", "--auth=s3cret-dst"},
        dir.path());
    // Once a command has arrived the tool has read its options and connected. Looking at the
    // command line earlier could find the passwords not yet masked.
    ASSERT_TRUE(eventually([&] { return !silent.commands().empty(); }, 10s)) << verify.log();
    std::string cmdline = readText("/proc/" + std::to_string(verify.pid()) + "/cmdline");
    // Guards the next check: an empty or unreadable command line would contain no password either.
    EXPECT_NE(cmdline.find("verify"), std::string::npos);
    EXPECT_EQ(cmdline.find("s3cret"), std::string::npos) << cmdline;
    EXPECT_NE(cmdline.find("--password=*"), std::string::npos) << cmdline;
}

TEST(QuorelVerifyFailures, UsageAndHelp) {
    struct Case {
        Args args;
        int status;
        // Both are matched as prefixes of what was printed. An empty string matches whatever the
        // output is, so it leaves that stream unchecked.
        std::string out, err;
    } cases[] = {
        {{"verify", "--help"}, 0, "usage: quorel verify --from=<host:port>", ""},
        {{"--help"}, 0, "usage: quorel sync", ""},
        {{"verify", "--target=127.0.0.1:1"}, 2, "", "quorel verify: missing --from=<host:port>\n"},
        {{"verify", "--from=a:1", "--target=b:1", "--rounds=0"},
         2,
         "",
         "quorel verify: invalid --rounds: "},
        {{"verify", "--from=a:1", "--target=b:1", "--ttl-tolerance=-1"},
         2,
         "",
         "quorel verify: invalid --ttl-tolerance: "},
        {{"verify", "--from=a:1", "--target=b:1", "--psync"},
         2,
         "",
         "quorel verify: unknown option --psync\n"},
        {{"sync", "--from=a:1", "--target=b:1", "--rounds=2"},
         2,
         "",
         "quorel sync: unknown option --rounds\n"},
    };
    for (const auto& c : cases) {
        Args argv = {QUOREL_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ProcResult r = runProcess(argv);
        std::string err = stripStamps(r.err);
        // Time stamps were removed above, so the expected text can begin with the program's name.
        EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.args.back() << "\n" << err;
        EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << r.out;
        EXPECT_EQ(err.rfind(c.err, 0), 0u) << err;
    }
    // The table shows that the general help begins with the sync usage; this checks that verify is
    // also in it.
    ProcResult both = runProcess({QUOREL_BIN, "--help"});
    EXPECT_NE(both.out.find("usage: quorel verify"), std::string::npos) << both.out;
}

// A 7.4 source whose hashes carry field expiry, against 7.4 targets: equal after the copy in
// either hash form, and a field's changed expiry found.
TEST(QuorelVerifyNewer, HashFieldExpiry) {
    const std::string binary = newerRedisServer("7.4");
    if (binary.empty()) GTEST_SKIP() << "no redis-server 7.4 build here (set QUOREL_REDIS_7_4)";
    std::string why;
    RedisServer::Options o;
    o.binary = binary;
    o.extra = {"--repl-diskless-sync-delay", "0"};
    auto source = RedisServer::start(o, &why);
    ASSERT_TRUE(source) << why;
    // The same options are used for the three servers, so the binary stays and only the extra
    // arguments are replaced before each start.
    o.extra = {};
    auto packed = RedisServer::start(o, &why);
    ASSERT_TRUE(packed) << why;
    // With no entries allowed in a listpack, this target keeps even the small hash as a table.
    o.extra = {"--hash-max-listpack-entries", "0"};
    auto table = RedisServer::start(o, &why);
    ASSERT_TRUE(table) << why;
    {
        RespClient c(source->addr());
        // The hash ends up with one field that does not expire, a, and two with different times, b
        // after one hour and c after two, so the table form has to deal with more than the
        // smallest time.
        c.call({"HSET", "h", "a", "1", "b", "2", "c", "3"});
        // HPEXPIRE answers with one number for each field, and 1 means that the time was set. A
        // server without the expiry would leave the rest of the test with nothing to compare.
        EXPECT_EQ(c.call({"HPEXPIRE", "h", "3600000", "FIELDS", "1", "b"}).elements.at(0).integer,
                  1);
        c.call({"HPEXPIRE", "h", "7200000", "FIELDS", "1", "c"});
        Args big{"HSET", "big"};
        for (int i = 0; i < 300; ++i) big.insert(big.end(), {numbered("f", i), "v"});
        c.call(big);
        c.call({"HPEXPIRE", "big", "3600000", "FIELDS", "2", "f1", "f2"});
    }
    for (auto* t : {packed.get(), table.get()}) {
        syncOnce(source->addr(), t->addr());
        VerifyRun r = runVerify(source->addr(), t->addr());
        EXPECT_EQ(r.status, 0) << r.err << r.json;
    }
    // The small hash must really be stored in two forms, or the equal result above would not have
    // involved decoding.
    ASSERT_NE(RespClient(source->addr()).call({"DUMP", "h"}).str,
              RespClient(table->addr()).call({"DUMP", "h"}).str);
    // Each target gets one change, made after the equal result was established: b now expires
    // after two and a half hours instead of one, and on the packed target f2 loses its expiry.
    RespClient(table->addr()).call({"HPEXPIRE", "h", "9000000", "FIELDS", "1", "b"});
    RespClient(packed->addr()).call({"HPERSIST", "big", "FIELDS", "1", "f2"});
    VerifyRun r = runVerify(source->addr(), table->addr(), {"--rounds=1"});
    EXPECT_EQ(r.status, 1) << r.err;
    // The reason is given only up to the time, which depends on when the test runs.
    EXPECT_NE(r.json.find(entry(0, "h", "value", "hash field \\\"b\\\" expires at ")),
              std::string::npos)
        << r.json;
    r = runVerify(source->addr(), packed->addr(), {"--rounds=1"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.json.find(entry(0, "big", "value", "hash field \\\"f2\\\" expires at ")),
              std::string::npos)
        << r.json;
    // With the check above this covers both ends of the reason: the source still has a time for f2
    // and the target has none.
    EXPECT_NE(r.json.find(" vs none\"}"), std::string::npos) << r.json;
}
