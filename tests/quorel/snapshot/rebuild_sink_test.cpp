// Values rebuilt as commands: every kind dumped by a real server, decoded into the rebuild sink
// with small batches, replayed on another server and proven equal by `quorel verify`.

#include "snapshot/rebuild_sink.h"

#include <gtest/gtest.h>

#include <random>
#include <tuple>

#include "keys/own_keys.h"
#include "snapshot/dump_payload.h"
#include "support/eventually.h"
#include "support/proc.h"
#include "support/redis.h"
#include "support/resp_client.h"
#include "target/checkpoint.h"
#include "wire/hash_slot.h"

namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

struct Replayed {
    std::vector<Args> commands;
    std::string firstError;
};

// Decodes key's DUMP from `from` into a rebuild sink and sends every command it emits to
// `to`; the copy is named as, else key.
Replayed rebuild(RespClient& from, RespClient& to, const std::string& key,
                 RebuildSink::Options opts, const std::string& as = "") {
    Replayed out;
    Reply dump = from.call({"DUMP", key});
    EXPECT_EQ(dump.type, Reply::Type::Bulk) << key;
    RebuildSink sink(as.empty() ? key : as, opts,
                     [&](std::span<const std::string_view> argv) -> Error {
                         Args cmd(argv.begin(), argv.end());
                         Reply r = to.call(cmd);
                         if (r.isError() && out.firstError.empty())
                             out.firstError = cmd[0] + ": " + r.str;
                         out.commands.push_back(std::move(cmd));
                         return {};
                     });
    Error e = decodeDumpPayload(dump.str, sink);
    EXPECT_FALSE(e) << key << ": " << e.msg;
    return out;
}

// A list, a set, a sorted set and a hash of n members each, as the commands that make them.
std::vector<Args> collections(int n, const std::string& prefix, double scoreStep) {
    Args list{"RPUSH", "list"}, set{"SADD", "set"}, zset{"ZADD", "zset"}, hash{"HSET", "hash"};
    for (int i = 0; i < n; ++i) {
        std::string v = prefix + std::to_string(i);
        list.push_back(v);
        set.push_back(v);
        zset.insert(zset.end(), {std::to_string(i * scoreStep), v});
        hash.insert(hash.end(), {v, std::to_string(i)});
    }
    return {list, set, zset, hash};
}

}  // namespace

TEST(QuorelRebuildSink, TemporaryKeyStaysInTheKeysSlot) {
    const std::string keys[] = {"plain",
                                "{user1}:cart",
                                "a}b",
                                "{}x",
                                "{",
                                "",
                                std::string("bin\0\xff", 5),
                                std::string(300, 'k')};
    for (const std::string& k : keys) {
        std::string tmp = RebuildSink::temporaryKey(k);
        EXPECT_EQ(keyHashSlot(tmp), keyHashSlot(k)) << k;
        EXPECT_EQ(parseOwnKeyName(tmp).key, k);
        EXPECT_NE(tmp, RebuildSink::temporaryKey(k + "x"));
    }
}

// Every kind of value, each large enough for several batches of three elements.
TEST(QuorelRebuildSink, EveryKindRebuiltInSmallBatches) {
    std::string why;
    auto source = RedisServer::start({}, &why);
    ASSERT_TRUE(source) << why;
    auto target = RedisServer::start({}, &why);
    ASSERT_TRUE(target) << why;
    RespClient src(source->addr()), dst(target->addr());

    std::vector<Args> cmds = collections(10, "m", 0.1);
    cmds[2].insert(cmds[2].end(), {"inf", "top", "-inf", "bottom", "0.30000000000000004", "exact"});
    std::vector<Args> more = {
        {"SET", "str", std::string(5000, 's')},
        {"SET", "ttl", "v", "PX", "3600000"},
        {"SADD", "intset", "1", "2", "3", "4"},
        {"RPUSH", "plainlist", std::string(10000, 'p'), "small"},
        {"XADD", "stream", "1-1", "f", "v"},
        {"XADD", "stream", "2-1", "f", "w", "g", "x"},
        {"XADD", "stream", "3-1", "f", "y"},
        {"XDEL", "stream", "3-1"},
        {"XGROUP", "CREATE", "stream", "g1", "0"},
        {"XREADGROUP", "GROUP", "g1", "c1", "COUNT", "2", "STREAMS", "stream", ">"},
        {"XGROUP", "CREATECONSUMER", "stream", "g1", "idle"},
        {"XADD", "emptied", "5-5", "f", "v"},
        {"XDEL", "emptied", "5-5"},
    };
    cmds.insert(cmds.end(), more.begin(), more.end());
    // Plain list nodes for the long element.
    src.call({"CONFIG", "SET", "list-max-listpack-size", "-1"});
    for (const auto& c : cmds) ASSERT_FALSE(src.call(c).isError()) << c[0];

    RebuildSink::Options opts;
    opts.batchElements = 3;
    opts.batchBytes = 4096;
    for (const char* key : {"list", "set", "zset", "hash", "str", "ttl", "intset", "plainlist",
                            "stream", "emptied"}) {
        SCOPED_TRACE(key);
        opts.expireMs = src.call({"PEXPIRETIME", key}).integer;
        Replayed r = rebuild(src, dst, key, opts);
        EXPECT_EQ(r.firstError, "");
        for (const Args& c : r.commands) {
            // Command and temporary key, then at most three elements of at most two words.
            if (c[0] == "RPUSH" || c[0] == "SADD" || c[0] == "ZADD" || c[0] == "HSET") {
                EXPECT_LE(c.size(), 2u + 3 * 2) << c[0];
            }
        }
    }
    // Nothing of the temporary keys is left, and the copy equals the source.
    EXPECT_EQ(dst.call({"DBSIZE"}).integer, src.call({"DBSIZE"}).integer);
    ProcResult verify =
        runProcess({QUOREL_BIN, "verify", "--from=" + source->addr(), "--target=" + target->addr()},
                   "", {}, 60);
    EXPECT_EQ(verify.status, 0) << verify.err;
}

// Without REPLACE an existing key stays and the copy goes; with it, the key is replaced.
TEST(QuorelRebuildSink, ExistingKeyKeptOrReplaced) {
    std::string why;
    auto server = RedisServer::start({}, &why);
    ASSERT_TRUE(server) << why;
    RespClient c(server->addr());
    c.call({"SADD", "src", "a", "b"});
    c.call({"SET", "dst", "old"});
    // Rebuild the set under the name of the existing string.
    auto rebuildInto = [&](bool replace) {
        Reply dump = c.call({"DUMP", "src"});
        RebuildSink::Options o;
        o.replace = replace;
        RebuildSink sink("dst", o, [&](std::span<const std::string_view> argv) -> Error {
            c.call(Args(argv.begin(), argv.end()));
            return {};
        });
        EXPECT_FALSE(decodeDumpPayload(dump.str, sink));
    };
    rebuildInto(false);
    EXPECT_EQ(c.call({"GET", "dst"}).str, "old");
    rebuildInto(true);
    EXPECT_EQ(c.call({"SCARD", "dst"}).integer, 2);
    EXPECT_EQ(c.call({"DBSIZE"}).integer, 2);  // no temporary key left either way
}

// Hash fields with expiry: kept where the target has field expiry, else copied without it
// and counted; fields already expired are left out, and a hash of only those leaves nothing.
TEST(QuorelRebuildSink, HashFieldExpiry) {
    std::string binary = newerRedisServer("7.4");
    if (binary.empty()) GTEST_SKIP() << "no redis-server 7.4 built";
    std::string why;
    auto server =
        RedisServer::start({.cluster = false, .password = {}, .extra = {}, .binary = binary}, &why);
    ASSERT_TRUE(server) << why;
    RespClient c(server->addr());
    c.call({"HSET", "h", "keep", "1", "ttl", "2"});
    c.call({"HPEXPIREAT", "h", "4102444800000", "FIELDS", "1", "ttl"});

    RebuildSink::Options opts;
    opts.fieldExpiry = true;
    opts.nowMs = 1;
    EXPECT_EQ(rebuild(c, c, "h", opts, "copy").firstError, "");
    Reply ttl = c.call({"HPEXPIRETIME", "copy", "FIELDS", "2", "ttl", "keep"});
    ASSERT_EQ(ttl.elements.size(), 2u);
    EXPECT_EQ(ttl.elements[0].integer, 4102444800000);
    EXPECT_EQ(ttl.elements[1].integer, -1);

    Reply dump = c.call({"DUMP", "h"});
    for (auto [fieldExpiry, now, dropped, expired] :
         {std::tuple{false, int64_t{1}, 1u, 0u},
          std::tuple{true, int64_t{4102444800001}, 0u, 1u}}) {
        RebuildSink::Options o;
        o.fieldExpiry = fieldExpiry;
        o.nowMs = now;
        o.replace = true;
        RebuildSink sink("h2", o, [&](std::span<const std::string_view>) -> Error { return {}; });
        EXPECT_FALSE(decodeDumpPayload(dump.str, sink));
        EXPECT_EQ(sink.fieldTtlsDropped(), dropped);
        EXPECT_EQ(sink.fieldsExpired(), expired);
    }
}

// End to end: with a small --bigkeysize the built tool rebuilds the large values of every kind
// as commands while the small ones go by RESTORE; the copy verifies equal, and a key the target
// already holds stays, counted as failed, as RESTORE without --rewrite would leave it.
TEST(QuorelRebuildSinkSync, LargeValuesRebuiltByTheTool) {
    std::string why;
    auto source = RedisServer::start({}, &why);
    ASSERT_TRUE(source) << why;
    auto target = RedisServer::start({}, &why);
    ASSERT_TRUE(target) << why;
    RespClient src(source->addr()), dst(target->addr());
    for (const Args& c : collections(3000, "member-", 0.25))
        ASSERT_FALSE(src.call(c).isError()) << c[0];
    std::string text;
    for (int i = 0; i < 20000; ++i) text += std::to_string(i * 7919 % 100003);
    ASSERT_FALSE(src.call({"SET", "string", text, "PX", "3600000"}).isError());
    for (int i = 0; i < 500; ++i)
        src.call({"XADD", "stream", "*", "field", std::string(20, 'a' + i % 26)});
    src.call({"XGROUP", "CREATE", "stream", "g", "0"});
    src.call({"XREADGROUP", "GROUP", "g", "c", "COUNT", "10", "STREAMS", "stream", ">"});
    src.call({"SET", "small", "v"});
    // Snapshot strings are compressed: only bytes without repeats stay large.
    std::string noise;
    std::mt19937 rng(3);
    for (int i = 0; i < 5000; ++i) noise.push_back(static_cast<char>(rng()));
    src.call({"SET", "taken", noise});
    dst.call({"SET", "taken", "the target's own"});

    TempDir dir;
    BackgroundProcess tool({QUOREL_BIN, "sync", "--from=" + source->addr(),
                            "--target=" + target->addr(), "--bigkeysize=1kb"},
                           dir.path());
    ASSERT_TRUE(tool.waitFor("sync rdb done", 1, 60s)) << tool.log();
    EXPECT_EQ(dst.call({"GET", "taken"}).str, "the target's own");
    EXPECT_NE(tool.log().find("restore key \"taken\" failed: the target already holds the key"),
              std::string::npos)
        << tool.log();
    EXPECT_NE(tool.log().find("1 failed"), std::string::npos) << tool.log();
    for (const char* key : {"list", "set", "zset", "hash", "string", "stream"}) {
        EXPECT_NE(tool.log().find("key \"" + std::string(key) + "\": value larger than 1024 bytes"),
                  std::string::npos)
            << key << tool.log();
    }
    EXPECT_EQ(tool.log().find("key \"small\": value larger"), std::string::npos);

    dst.call({"SET", "taken", noise});  // so that the rest can be proven equal
    ProcResult verify =
        runProcess({QUOREL_BIN, "verify", "--from=" + source->addr(), "--target=" + target->addr()},
                   "", {}, 60);
    EXPECT_EQ(verify.status, 0) << verify.err;
    // No temporary key left: the one key beside the source's is the tool's checkpoint.
    EXPECT_EQ(dst.call({"EXISTS", checkpointKey(source->addr())}).integer, 1);
    EXPECT_EQ(dst.call({"DBSIZE"}).integer, src.call({"DBSIZE"}).integer + 1);
}

namespace {

// Bytes without repeats, so that the snapshot keeps them at full size.
// a then b, built piecewise (g++ 12 warns falsely on a literal added to a temporary).
std::string joined(std::string a, std::string_view b) {
    a.append(b);
    return a;
}

std::string noiseOf(size_t n, unsigned seed, bool anyByte = false) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(anyByte ? rng() : 'a' + rng() % 26);
    return s;
}

// Every kind in each of the encodings a 7.0 server keeps it in, half of them with an expiry,
// and one key of each kind past a 1 MiB argument limit (a string just below it).
std::vector<Args> everyEncodingAndPastTheLimit() {
    std::vector<Args> cmds = {
        {"SET", "str:int", "12345"},
        {"SET", "str:embstr", "short"},
        {"SET", "str:raw", noiseOf(200, 1)},
        // Its payload passes the limit, the string itself not: no string may.
        {"SET", "str:big", noiseOf((1 << 20) - 16, 2, true)},
        // Compressed far below the limit, longer than any argument the target reads: a string
        // only RESTORE can make there.
        {"SET", "str:packed-long", std::string(1536 << 10, 'z')},
        {"RPUSH", "list:packed", "a", "1", "b"},
        {"SADD", "set:intset", "1", "2", "3"},
        {"ZADD", "zset:packed", "1", "a", "2.5", "b"},
        {"HSET", "hash:packed", "f", "v", "g", "1"},
        {"XADD", "stream:small", "1-1", "f", "v"},
    };
    Args list{"RPUSH", "list:big"}, set{"SADD", "set:big"}, zset{"ZADD", "zset:big"},
        hash{"HSET", "hash:big"};
    for (int i = 0; i < 16000; ++i) {
        std::string v = joined(joined(std::to_string(i), ":"), noiseOf(120, 100 + i));
        list.push_back(v);
        set.push_back(v);
        zset.insert(zset.end(), {std::to_string(i * 0.5), v});
        hash.insert(hash.end(), {v, std::to_string(i)});
    }
    cmds.insert(cmds.end(), {list, set, zset, hash});
    for (int i = 1; i <= 1500; ++i)
        cmds.push_back(
            {"XADD", "stream:big", joined(std::to_string(i), "-1"), "f", noiseOf(1000, i)});
    cmds.push_back({"XGROUP", "CREATE", "stream:big", "g", "0"});
    cmds.push_back({"XREADGROUP", "GROUP", "g", "c", "COUNT", "5", "STREAMS", "stream:big", ">"});
    // Between the small and the past-the-limit: hashtable and skiplist encodings, set members
    // beyond the intset, a list of several nodes.
    Args mid{"SADD", "set:table"}, midZ{"ZADD", "zset:skiplist"}, midH{"HSET", "hash:table"};
    for (int i = 0; i < 300; ++i) {
        mid.push_back(joined("m", std::to_string(i)));
        midZ.insert(midZ.end(), {std::to_string(-i), joined("m", std::to_string(i))});
        midH.insert(midH.end(), {joined("f", std::to_string(i)), noiseOf(70, i)});
    }
    Args nodes{"RPUSH", "list:nodes"};
    for (int i = 0; i < 3000; ++i) nodes.push_back(noiseOf(40, i));
    cmds.insert(cmds.end(), {mid, midZ, midH, nodes});
    return cmds;
}

}  // namespace

// A target whose argument limit is lowered to 1 MiB takes every kind and encoding, keys past
// the limit included: with the default --bigkeysize (the target's own limit) those go as
// commands, with a small one most do; half of the keys carry an expiry, kept.
TEST(QuorelRebuildSinkSync, TargetWithALoweredArgumentLimit) {
    std::string why;
    auto source = RedisServer::start({}, &why);
    ASSERT_TRUE(source) << why;
    RespClient src(source->addr());
    std::vector<std::string> keys;
    for (const Args& c : everyEncodingAndPastTheLimit()) {
        ASSERT_FALSE(src.call(c).isError()) << c[0] << " " << c[1];
        bool names = c[0] != "XGROUP" && c[0] != "XREADGROUP";
        if (names && (keys.empty() || keys.back() != c[1])) keys.push_back(c[1]);
    }
    for (size_t i = 0; i < keys.size(); i += 2) src.call({"PEXPIRE", keys[i], "3600000"});
    // A string the target cannot hold, in a database of its own that verify leaves out.
    src.call({"SELECT", "1"});
    src.call({"SET", "str:toolong", noiseOf(1536 << 10, 3)});

    for (const char* bigkeysize : {"", "4kb"}) {
        SCOPED_TRACE(bigkeysize);
        RedisServer::Options to;
        to.extra = {"--proto-max-bulk-len", "1mb"};
        auto target = RedisServer::start(to, &why);
        ASSERT_TRUE(target) << why;
        TempDir dir;
        Args argv{QUOREL_BIN, "sync", "--from=" + source->addr(), "--target=" + target->addr()};
        if (*bigkeysize) argv.push_back(joined("--bigkeysize=", bigkeysize));
        BackgroundProcess tool(argv, dir.path());
        ASSERT_TRUE(tool.waitFor("sync rdb done", 1, 120s)) << tool.log();
        std::string log = tool.log();
        EXPECT_NE(
            log.find(joined(std::to_string(keys.size()), " keys restored, 0 skipped, 1 failed")),
            std::string::npos)
            << log;
        EXPECT_NE(log.find("restore key \"str:toolong\" failed: a string of 1572864 bytes, longer "
                           "than the target's proto-max-bulk-len (1048576)"),
                  std::string::npos)
            << log;
        RespClient dst(target->addr());
        dst.call({"SELECT", "1"});
        EXPECT_EQ(dst.call({"DBSIZE"}).integer, 0);
        for (const char* key :
             {"str:big", "list:big", "set:big", "zset:big", "hash:big", "stream:big"}) {
            EXPECT_NE(log.find(joined(joined("key \"", key), "\": value larger than")),
                      std::string::npos)
                << key << "\n"
                << log;
        }
        ProcResult verify = runProcess({QUOREL_BIN, "verify", "--from=" + source->addr(),
                                        "--target=" + target->addr(), "--filterdb=0"},
                                       "", {}, 120);
        EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
    }
}

// Into a standalone target a string past what the tool holds (16 MiB) goes as one SET whose
// value is written as the snapshot yields it, and a list element stored on its own as one
// RPUSH, whether the snapshot keeps them raw or compressed (then in a payload far smaller than
// the value); a target whose query buffer could not take such an argument gets the strings
// built by SETRANGE pieces instead.
TEST(QuorelRebuildSinkSync, LongArgumentsWrittenAsTheyArrive) {
    std::string why;
    RedisServer::Options from;
    from.extra = {"--enable-debug-command", "yes", "--repl-diskless-sync-delay", "0"};
    auto source = RedisServer::start(from, &why);
    ASSERT_TRUE(source) << why;
    RespClient src(source->addr());
    const std::string raw = noiseOf(20u << 20, 7, true);
    std::string compressible;
    while (compressible.size() < (18u << 20)) compressible += "a compressible line of text; ";
    ASSERT_FALSE(src.call({"SET", "str:raw", raw}).isError());
    ASSERT_FALSE(src.call({"SET", "str:lzf", compressible, "PX", "3600000"}).isError());
    // The long element in a plain node of its own, between packed ones.
    src.call({"DEBUG", "QUICKLIST-PACKED-THRESHOLD", "1000"});
    ASSERT_FALSE(src.call({"RPUSH", "list", "first", noiseOf(3u << 20, 8), "last"}).isError());
    src.call({"DEBUG", "QUICKLIST-PACKED-THRESHOLD", "0"});

    struct Case {
        const char* name;
        std::vector<std::string> target;
        bool setrange;
    } cases[] = {
        {"default target", {}, false},
        {"8 MiB query buffer", {"--client-query-buffer-limit", "8mb"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RedisServer::Options to;
        to.extra = c.target;
        auto target = RedisServer::start(to, &why);
        ASSERT_TRUE(target) << why;
        TempDir dir;
        BackgroundProcess tool({QUOREL_BIN, "sync", "--from=" + source->addr(),
                                "--target=" + target->addr(), "--bigkeysize=1mb"},
                               dir.path());
        ASSERT_TRUE(tool.waitFor("sync rdb done", 1, 120s)) << tool.log();
        EXPECT_NE(tool.log().find("3 keys restored, 0 skipped, 0 failed"), std::string::npos)
            << tool.log();
        // Its payload is small, its value too long to hold or to send as one argument here.
        EXPECT_NE(tool.log().find("key \"str:lzf\": a string longer than"), std::string::npos)
            << tool.log();
        RespClient dst(target->addr());
        std::string stats = dst.call({"INFO", "commandstats"}).str;
        EXPECT_EQ(stats.find("cmdstat_setrange:") != std::string::npos, c.setrange) << stats;
        EXPECT_EQ(dst.call({"STRLEN", "str:raw"}).integer, static_cast<long long>(raw.size()));
        EXPECT_GT(dst.call({"PTTL", "str:lzf"}).integer, 3000000);
        ProcResult verify = runProcess(
            {QUOREL_BIN, "verify", "--from=" + source->addr(), "--target=" + target->addr()}, "",
            {}, 120);
        EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
    }
}
