// Snapshot keys as the target is sent them: plain strings as SET, other values as RESTORE,
// expired keys of any size answered by the target as RESTORE would be, and payloads a target
// of unknown release refuses rebuilt as commands.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/proc.h"
#include "support/rdb_builder.h"
#include "support/redis.h"
#include "support/resp_client.h"
#include "support/resp_peer.h"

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

class QuorelSyncKeysStrings : public testing::TestWithParam<StringsCase> {};

TEST_P(QuorelSyncKeysStrings, StringsAsSetOthersAsRestore) {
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
    // replace, and the tool's checkpoint twice (the copy under way, then the stream's start);
    // the hash and the list as RESTORE.
    EXPECT_EQ(callsOf(dst, "set"), rewrite ? 11 : 6) << tool.log();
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
TEST_P(QuorelSyncKeysStrings, ExpiredKeysOfAnySizeAnsweredAlike) {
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

INSTANTIATE_TEST_SUITE_P(Modes, QuorelSyncKeysStrings,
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

TEST(QuorelSyncKeysRefused, NewerPayloadsRebuiltOrAdapted) {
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
TEST(QuorelSyncKeysRefused, NewerPayloadsRebuiltOnAClusterTarget) {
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
