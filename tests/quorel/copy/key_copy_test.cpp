// Snapshot keys as the target is sent them: plain strings as SET, other values as RESTORE,
// expired keys of any size answered by the target as RESTORE would be, and payloads a target
// of unknown release refuses rebuilt as commands; first as decisions told to a recording
// writer, then end to end on real servers.

#include "copy/key_copy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "escape.h"
#include "keys/own_keys.h"
#include "snapshot/dump_payload.h"
#include "support/fake_writer.h"
#include "support/proc.h"
#include "support/rdb_builder.h"
#include "support/redis.h"
#include "support/resp_client.h"
#include "support/resp_peer.h"

namespace {

// A key's commands as the writer got them, one line each: the payload and the temporary key
// named, other arguments as printable text.
std::vector<std::string> linesOf(const FakeWriter& w, const std::string& payload) {
    std::vector<std::string> out;
    for (const auto& c : w.calls) {
        std::string line = c.held ? "(held) " : "";
        for (const std::string& a : c.args) {
            if (&a != &c.args.front()) line += ' ';
            line += a == payload ? "<payload>" : a == temporaryKey("k") ? "<tmp>" : printable(a);
        }
        out.push_back(line);
    }
    return out;
}

TargetTerms defaultTerms() {
    TargetTerms t;
    t.version = 10;
    t.bigKeyBytes = KeyCopy::kMaxHeldValue;
    return t;
}

constexpr int64_t kFuture = 4102444800000;  // 2100-01-01
const std::string kFutureText = std::to_string(kFuture);

}  // namespace

// Which command a key goes as, by its value, its expiry, the target's limits and release.
TEST(QuorelKeyCopy, DecisionsByValueExpiryAndTarget) {
    const std::string str = dumpOf(0, Rdb{}.str("v").b, 10);
    const std::string set = dumpOf(11, Rdb{}.str(intset(2, {1, 2})).b, 10);
    const std::string newerSet = dumpOf(11, Rdb{}.str(intset(2, {1, 2})).b, 11);
    const std::string longStr = dumpOf(0, Rdb{}.str("hello").b, 10);
    auto terms = [](auto change) {
        TargetTerms t = defaultTerms();
        change(t);
        return t;
    };
    auto same = [](TargetTerms&) {};
    struct Case {
        const char* name;
        std::string payload;
        int64_t expireMs;
        bool replace;
        TargetTerms terms;
        std::vector<std::string> want;
        uint64_t failed = 0;
    } cases[] = {
        {"plain string", str, -1, false, terms(same), {"SETNX k v"}},
        {"plain string over a copy", str, -1, true, terms(same), {"SET k v"}},
        {"integer string", dumpOf(0, hex("C0 0A"), 10), -1, false, terms(same), {"SETNX k 10"}},
        {"string with expiry",
         str,
         kFuture,
         false,
         terms(same),
         {"SET k v PXAT " + kFutureText + " NX"}},
        {"string with expiry over a copy",
         str,
         kFuture,
         true,
         terms(same),
         {"SET k v PXAT " + kFutureText}},
        {"expired string", str, 1000, false, terms(same), {"RESTORE k 1000 <payload> ABSTTL"}},
        {"other type", set, -1, false, terms(same), {"RESTORE k 0 <payload> ABSTTL"}},
        {"other type over a copy",
         set,
         kFuture,
         true,
         terms(same),
         {"RESTORE k " + kFutureText + " <payload> ABSTTL REPLACE"}},
        // Built under a temporary key and renamed into place; a rename the target refuses for a
        // key it holds leaves the copy, which goes.
        {"newer format than the target's",
         newerSet,
         -1,
         false,
         terms(same),
         {"UNLINK <tmp>", "SADD <tmp> 1 2", "RENAMENX <tmp> k", "UNLINK <tmp>"}},
        {"payload past the target's argument limit",
         set,
         -1,
         false,
         terms([](TargetTerms& t) { t.format.maxBulkBytes = 8; }),
         {"UNLINK <tmp>", "SADD <tmp> 1 2", "RENAMENX <tmp> k", "UNLINK <tmp>"}},
        {"string past --bigkeysize",
         longStr,
         -1,
         true,
         terms([](TargetTerms& t) { t.bigKeyBytes = 2; }),
         {"UNLINK <tmp>", "SET <tmp> hello", "RENAME <tmp> k"}},
        {"string no command can make there",
         longStr,
         -1,
         false,
         terms([](TargetTerms& t) { t.format.maxBulkBytes = 4; }),
         {},
         1},
        {"unknown release: held for a rebuild",
         set,
         -1,
         false,
         terms([](TargetTerms& t) {
             t.version = 0;
             t.holdPayloads = true;
         }),
         {"(held) RESTORE k 0 <payload> ABSTTL"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeWriter w;
        Stats stats;
        KeyCopy keys(w, c.terms, stats);
        keys.setReplace(c.replace);
        RdbEntry e{0, "k", c.expireMs, c.payload};
        testing::internal::CaptureStderr();
        ASSERT_FALSE(keys.copy(e, 3));
        (void)testing::internal::GetCapturedStderr();
        EXPECT_EQ(linesOf(w, c.payload), c.want);
        EXPECT_EQ(stats.keysFailed.load(), c.failed);
        for (const auto& call : w.calls) EXPECT_EQ(call.db, 3) << "every command in its database";
    }
}

// A payload the target refused as unknown comes back once every key is answered and is rebuilt
// from what was held; past the bound on held bytes a payload goes unheld.
TEST(QuorelKeyCopy, RefusedPayloadsRebuiltFromWhatWasHeld) {
    const std::string set = dumpOf(11, Rdb{}.str(intset(2, {1, 2})).b, 10);
    TargetTerms t = defaultTerms();
    t.version = 0;
    t.holdPayloads = true;
    FakeWriter w;
    w.refuseHeld = true;
    Stats stats;
    KeyCopy keys(w, t, stats);
    RdbEntry e{0, "k", -1, set};
    testing::internal::CaptureStderr();
    ASSERT_FALSE(keys.copy(e, 0));
    ASSERT_FALSE(keys.rebuildRefused(true));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(linesOf(w, set),
              (std::vector<std::string>{"(held) RESTORE k 0 <payload> ABSTTL", "UNLINK <tmp>",
                                        "SADD <tmp> 1 2", "RENAMENX <tmp> k", "UNLINK <tmp>"}));
    EXPECT_EQ(stats.keysRebuilt.load(), 1u);
    EXPECT_NE(log.find("the target refused its payload"), std::string::npos) << log;

    FakeWriter full;
    KeyCopy bounded(full, t, stats);
    RdbEntry e2{0, "big", -1, dumpOf(17, Rdb{}.str(std::string(KeyCopy::kMaxHeldBytes, 'x')).b)};
    ASSERT_FALSE(bounded.copy(e2, 0));
    ASSERT_EQ(full.calls.size(), 1u);
    EXPECT_FALSE(full.calls[0].held) << "a payload past the bound is sent unheld";
}

namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// The calls counted for a command in the target's INFO commandstats, 0 when absent.
long long callsOf(RespClient& c, const std::string& command) {
    std::string info = c.call({"INFO", "commandstats"}).str;
    std::string tag = "cmdstat_" + command + ":calls=";
    size_t at = info.find(tag);
    return at == std::string::npos ? 0 : std::stoll(info.substr(at + tag.size()));
}

std::string repeated(size_t bytes) {
    std::string s;
    for (int i = 0; s.size() < bytes; ++i) s += "piece " + std::to_string(i % 10) + ";";
    return s;
}

void fillSource(RespClient& src) {
    const std::vector<std::pair<std::string, std::string>> strings = {
        {"int", "12345"},
        {"embstr", "short value"},
        {"raw", std::string(100, 'r') + "x"},
        {"lzf", repeated(200000)},  // compressed in the snapshot below the big-key size
    };
    for (const auto& [key, value] : strings) {
        ASSERT_FALSE(src.call({"SET", key, value}).isError());
        ASSERT_FALSE(src.call({"SET", key + "-ttl", value, "PX", "3600000"}).isError());
    }
    src.call({"HSET", "hash", "f", "v"});
    src.call({"RPUSH", "list", "a", "b"});
    src.call({"SET", "taken", "the source's"});
}

// Serves snapshot to the tool as a source would, then a stream without a command.
RespPeer::Handler servingSnapshot(const std::string& snapshot) {
    auto synced = std::make_shared<bool>(false);
    return [snapshot, synced](const RespPeer::Command& cmd, size_t) -> RespPeer::Answer {
        if (cmd.at(0) == "SYNC" || cmd.at(0) == "PSYNC") {
            *synced = true;
            return {"$" + std::to_string(snapshot.size()) + "\r\n" + snapshot};
        }
        if (*synced) return {};  // the stream's acknowledgements get no answer
        return {cmd.at(0) == "PING" ? "+PONG\r\n" : "+OK\r\n"};
    };
}

struct StringsCase {
    bool rewrite;
};

class QuorelKeyCopyStrings : public testing::TestWithParam<StringsCase> {};

TEST_P(QuorelKeyCopyStrings, StringsAsSetOthersAsRestore) {
    const bool rewrite = GetParam().rewrite;
    std::string why;
    auto source = RedisServer::start({}, &why);
    ASSERT_TRUE(source) << why;
    auto target = RedisServer::start({}, &why);
    ASSERT_TRUE(target) << why;
    RespClient src(source->addr()), dst(target->addr());
    fillSource(src);
    dst.call({"SET", "taken", "the target's own", "PX", "3600000"});
    dst.call({"CONFIG", "RESETSTAT"});

    TempDir dir;
    std::vector<std::string> argv{QUOREL_BIN, "sync", "--from=" + source->addr(),
                                  "--target=" + target->addr(), "--bigkeysize=16kb"};
    if (rewrite) argv.push_back("--rewrite");
    BackgroundProcess tool(argv, dir.path());
    ASSERT_TRUE(tool.waitFor("sync rdb done", 1, 60s)) << tool.log();

    // Eight strings and the taken one as SET, those without expiry as SETNX unless they may
    // replace; the tool's checkpoint twice (the copy under way, then the stream's start), in
    // fields of its hash; the hash and the list as RESTORE.
    EXPECT_EQ(callsOf(dst, "set"), rewrite ? 9 : 4) << tool.log();
    EXPECT_EQ(callsOf(dst, "hset"), 3) << "the run's claim and the checkpoint twice";
    EXPECT_EQ(callsOf(dst, "setnx"), rewrite ? 0 : 5) << tool.log();
    EXPECT_EQ(callsOf(dst, "restore"), 2) << tool.log();
    if (rewrite) {
        EXPECT_NE(tool.log().find("11 keys restored, 0 skipped, 0 failed"), std::string::npos)
            << tool.log();
        EXPECT_EQ(dst.call({"PTTL", "taken"}).integer, -1);
    } else {
        EXPECT_NE(tool.log().find("10 keys restored, 0 skipped, 1 failed"), std::string::npos)
            << tool.log();
        EXPECT_NE(tool.log().find("restore key \"taken\" failed: the target already holds the key"),
                  std::string::npos);
        EXPECT_EQ(dst.call({"GET", "taken"}).str, "the target's own");
        dst.call({"SET", "taken", "the source's"});  // so that the rest can be proven equal
    }
    ProcResult verify =
        runProcess({QUOREL_BIN, "verify", "--from=" + source->addr(), "--target=" + target->addr()},
                   "", {}, 60);
    EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
    for (const char* key : {"int-ttl", "lzf-ttl"}) {
        long long ttl = dst.call({"PTTL", key}).integer;
        EXPECT_GT(ttl, 3000000) << key;
        EXPECT_LE(ttl, 3600000) << key;
    }
}

// Keys whose expiry passed before the copy, a string and a list past --bigkeysize, each once
// absent from the target and once held by it: the target is handed an expired RESTORE for
// every one and answers alike whatever the value's size: nothing lands, and a key it holds
// stays (counted failed) or, with --rewrite, goes.
TEST_P(QuorelKeyCopyStrings, ExpiredKeysOfAnySizeAnsweredAlike) {
    const bool rewrite = GetParam().rewrite;
    Rdb rdb;
    rdb.header(10);
    auto expired = [&] { rdb.u8(0xFC).le(1000, 8); };
    for (const char* key : {"gone-small", "gone-taken-small"}) {
        expired();
        rdb.u8(0).str(key).str("v");
    }
    for (const char* key : {"gone-big", "gone-taken-big"}) {
        expired();
        rdb.u8(1).str(key).len(100);
        for (int i = 0; i < 100; ++i) rdb.str(std::string(100, static_cast<char>('a' + i % 26)));
    }
    rdb.u8(0).str("live").str("v");
    RespPeer source(servingSnapshot(rdb.finish()));
    std::string why;
    auto target = RedisServer::start({}, &why);
    ASSERT_TRUE(target) << why;
    RespClient dst(target->addr());
    dst.call({"SET", "gone-taken-small", "the target's own"});
    dst.call({"SET", "gone-taken-big", "the target's own"});
    dst.call({"CONFIG", "RESETSTAT"});

    TempDir dir;
    std::vector<std::string> argv{QUOREL_BIN, "sync", "--from=" + source.addr(),
                                  "--target=" + target->addr(), "--bigkeysize=1kb"};
    if (rewrite) argv.push_back("--rewrite");
    BackgroundProcess tool(argv, dir.path());
    ASSERT_TRUE(tool.waitFor("sync rdb done", 1, 30s)) << tool.log();
    std::string log = tool.log();
    EXPECT_EQ(callsOf(dst, "restore"), 4) << log;
    EXPECT_EQ(log.find("rebuilt"), std::string::npos) << log;
    EXPECT_EQ(dst.call({"EXISTS", "gone-small", "gone-big"}).integer, 0);
    EXPECT_EQ(dst.call({"GET", "live"}).str, "v");
    if (rewrite) {
        EXPECT_NE(log.find("5 keys restored, 0 skipped, 0 failed"), std::string::npos) << log;
        EXPECT_EQ(dst.call({"EXISTS", "gone-taken-small", "gone-taken-big"}).integer, 0);
    } else {
        EXPECT_NE(log.find("3 keys restored, 0 skipped, 2 failed"), std::string::npos) << log;
        for (const char* key : {"gone-taken-small", "gone-taken-big"}) {
            EXPECT_NE(log.find("restore key \"" + std::string(key) + "\" failed: BUSYKEY"),
                      std::string::npos)
                << key << log;
            EXPECT_EQ(dst.call({"GET", key}).str, "the target's own") << key;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, QuorelKeyCopyStrings,
                         testing::Values(StringsCase{false}, StringsCase{true}),
                         [](const auto& info) {
                             return info.param.rewrite ? std::string("Rewrite")
                                                       : std::string("Keep");
                         });

// A snapshot written by a newer server (format 11) into the 7.0 target whose release the tool
// cannot read (INFO server is refused): the target refuses the hash's payload for its footer and
// the packed set for its type, and both are rebuilt as commands. Told the target's format with
// --toversion, the tool rewrites the payloads before sending instead.
std::string newerSnapshot() {
    const int64_t inAnHour =
        std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(1))
            .count();
    Rdb rdb;
    rdb.header(11);
    rdb.u8(20).str("packed-set").str(Listpack{}.str("a").str("b").num(7).build());
    rdb.u8(0xFC).le(static_cast<uint64_t>(inAnHour), 8);
    rdb.u8(16).str("hash").str(Listpack{}.str("f1").str("v1").str("f2").num(2).build());
    rdb.u8(0).str("plain").str("text");
    return rdb.finish();
}

// The values newerSnapshot() holds, as the target answers for them.
void expectNewerValues(const std::function<Reply(const Args&)>& call) {
    Reply members = call({"SORT", "packed-set", "ALPHA"});
    ASSERT_EQ(members.elements.size(), 3u);
    EXPECT_EQ(members.elements[0].str + members.elements[1].str + members.elements[2].str, "7ab");
    EXPECT_EQ(call({"HGET", "hash", "f2"}).str, "2");
    EXPECT_EQ(call({"HLEN", "hash"}).integer, 2);
    EXPECT_GT(call({"PTTL", "hash"}).integer, 3000000);
    EXPECT_EQ(call({"GET", "plain"}).str, "text");
}

// INFO server, which names the release, kept from the tool.
void hideRelease(RespClient& c) {
    ASSERT_FALSE(c.call({"ACL", "SETUSER", "default", "-info", "+info|cluster", "+info|keyspace"})
                     .isError());
}

TEST(QuorelKeyCopyRefused, NewerPayloadsRebuiltOrAdapted) {
    const std::string snapshot = newerSnapshot();
    for (bool toVersion : {false, true}) {
        SCOPED_TRACE(toVersion ? "--toversion=10" : "refusals");
        RespPeer source(servingSnapshot(snapshot));
        std::string why;
        auto target = RedisServer::start({}, &why);
        ASSERT_TRUE(target) << why;
        RespClient dst(target->addr());
        hideRelease(dst);
        TempDir dir;
        std::vector<std::string> argv{QUOREL_BIN, "sync", "--from=" + source.addr(),
                                      "--target=" + target->addr()};
        if (toVersion) argv.push_back("--toversion=10");
        BackgroundProcess tool(argv, dir.path());
        ASSERT_TRUE(tool.waitFor("sync rdb done", 1, 30s)) << tool.log();
        std::string log = tool.log();
        EXPECT_NE(log.find("3 keys restored, 0 skipped, 0 failed"), std::string::npos) << log;
        if (toVersion) {
            EXPECT_EQ(log.find("rebuilt"), std::string::npos) << log;
        } else {
            EXPECT_NE(log.find("key \"hash\": the target refused its payload (ERR DUMP payload "
                               "version or checksum are wrong), rebuilt as"),
                      std::string::npos)
                << log;
            EXPECT_NE(log.find("key \"packed-set\": the target refused its payload"),
                      std::string::npos)
                << log;
        }
        expectNewerValues([&](const Args& cmd) { return dst.call(cmd); });
        EXPECT_EQ(userKeys(dst), 3);
    }
}

// The same refusals from a cluster target's masters: each key rebuilt on the master of its slot.
TEST(QuorelKeyCopyRefused, NewerPayloadsRebuiltOnAClusterTarget) {
    RespPeer source(servingSnapshot(newerSnapshot()));
    std::string why;
    auto target = RedisCluster::start(3, 0, &why);
    ASSERT_TRUE(target) << why;
    std::vector<std::unique_ptr<RespClient>> masters;
    for (const auto& n : target->nodes) {
        masters.push_back(std::make_unique<RespClient>(n->addr()));
        hideRelease(*masters.back());
    }
    TempDir dir;
    BackgroundProcess tool(
        {QUOREL_BIN, "sync", "--from=" + source.addr(), "--target=" + target->seedAddr()},
        dir.path());
    ASSERT_TRUE(tool.waitFor("sync rdb done", 1, 30s)) << tool.log();
    std::string log = tool.log();
    EXPECT_NE(log.find("3 keys restored, 0 skipped, 0 failed"), std::string::npos) << log;
    for (const char* key : {"hash", "packed-set"}) {
        EXPECT_NE(log.find("key \"" + std::string(key) + "\": the target refused its payload"),
                  std::string::npos)
            << key << log;
    }
    // Whichever master does not send the command elsewhere holds the key.
    expectNewerValues([&](const Args& cmd) {
        Reply r;
        for (auto& m : masters) {
            r = m->call(cmd);
            if (!r.isError() || r.str.rfind("MOVED", 0) != 0) return r;
        }
        return r;
    });
}

}  // namespace
