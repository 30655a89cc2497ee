// Every engine and release as source against every one as target, on real servers: each source
// holds every type and encoding it writes (field expiry where it has it, a Redis 8 vector set),
// takes live writes with its newer commands while the tool copies it into all targets at once,
// and `quorel verify` then finds every pair equal but for the differences the tool declared,
// named in its log and counted in /stats because the target cannot hold them. A pair whose
// server is not built is left out; a source not built skips with the reason.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/eventually.h"
#include "support/proc.h"
#include "support/redis.h"
#include "support/resp_client.h"
#include "support/sync_load.h"
#include "support/tool.h"

namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

struct Engine {
    const char* name;
    const char* build;  // newerRedisServer()'s name; "" for the system's Redis 7.0
    bool fieldExpiry;   // HPEXPIRE and the hash types with field expiry (Redis 7.4, Valkey 9)
    bool hashCommands;  // HSETEX, HGETEX, HGETDEL (Redis 8.0, Valkey 9)
    bool vectorSets;    // Redis 8.0
    bool ifeq;          // SET ... IFEQ (Valkey 8.1)
    bool msetex;        // MSETEX, DELIFEQ (Valkey 9)
};

const Engine kRedis70{"redis-7.0", "", false, false, false, false, false};
const Engine kRedis72{"redis-7.2", "7.2", false, false, false, false, false};
const Engine kRedis74{"redis-7.4", "7.4", true, false, false, false, false};
const Engine kRedis80{"redis-8.0", "8.0", true, true, true, false, false};
const Engine kValkey81{"valkey-8.1", "valkey-8.1", false, false, false, true, false};
const Engine kValkey91{"valkey-9.1", "valkey-9.1", true, true, false, true, true};

const Engine kSources[] = {kRedis70, kRedis72, kRedis74, kRedis80, kValkey81, kValkey91};
const Engine kTargets[] = {kRedis70, kRedis74, kRedis80, kValkey81, kValkey91};

std::unique_ptr<RedisServer> startEngine(const Engine& e, std::string* why) {
    RedisServer::Options o;
    if (*e.build) {
        o.binary = newerRedisServer(e.build);
        if (o.binary.empty()) {
            *why = std::string("no ") + e.name + " built (../shared/redis-src/build.sh)";
            return nullptr;
        }
    }
    o.extra = {"--repl-diskless-sync-delay", "0"};
    return RedisServer::start(o, why);
}

std::string numbered(const std::string& p, int i) {
    return p + std::to_string(i);
}

// Every type and encoding the source writes, each key under prefix p.
std::vector<Args> fill(const Engine& s, const std::string& p) {
    std::vector<Args> c = {
        {"SET", p + "str", "hello"},
        {"SET", p + "int", "12345"},
        {"SET", p + "lzf", std::string(300, 'z')},
        {"SET", p + "ttl", "v", "PX", "3600000"},
        {"RPUSH", p + "list", "a", "b", "c"},
        {"SADD", p + "intset", "1", "2", "3"},
        {"SADD", p + "smallset", "x", "y", "7"},
        {"ZADD", p + "zset", "1", "a", "2.5", "b"},
        {"HSET", p + "hash", "f1", "v1", "f2", "v2"},
        {"XADD", p + "stream", "1-1", "f", "v"},
        {"XADD", p + "stream", "2-1", "f", "w"},
        {"XGROUP", "CREATE", p + "stream", "g1", "0"},
        {"XREADGROUP", "GROUP", "g1", "c1", "COUNT", "1", "STREAMS", p + "stream", ">"},
    };
    Args bigList{"RPUSH", p + "biglist"}, bigSet{"SADD", p + "bigset"};
    Args bigZset{"ZADD", p + "bigzset"}, bigHash{"HSET", p + "bighash"};
    for (int i = 0; i < 300; ++i) {
        bigList.push_back(numbered(std::string(100, 'l'), i));
        bigSet.push_back(numbered("m", i));
        bigZset.insert(bigZset.end(), {std::to_string(i), numbered("m", i)});
        bigHash.insert(bigHash.end(), {numbered("f", i), "v"});
    }
    c.insert(c.end(), {bigList, bigSet, bigZset, bigHash});
    if (s.fieldExpiry) {
        c.push_back({"HSET", p + "hfe", "keep", "1", "ttl", "2", "n", "10", "later", "4"});
        c.push_back({"HPEXPIRE", p + "hfe", "3600000", "FIELDS", "2", "ttl", "n"});
        Args big{"HSET", p + "hfebig"};
        for (int i = 0; i < 300; ++i) big.insert(big.end(), {numbered("f", i), "v"});
        c.push_back(big);
        c.push_back({"HPEXPIRE", p + "hfebig", "3600000", "FIELDS", "2", "f1", "f2"});
    }
    if (s.vectorSets) c.push_back({"VADD", p + "vec", "VALUES", "3", "1", "2", "3", "e1"});
    return c;
}

// Writes after the copy's snapshot, the source's newer commands among them; a source
// transaction holds one command a target may lack between two it has.
std::vector<Args> liveWrites(const Engine& s, const std::string& p) {
    std::vector<Args> c = {
        {"INCR", p + "ctr"},
        {"INCR", p + "ctr"},
        {"RPUSH", p + "list", "d"},
        {"SADD", p + "smallset", "z"},
        {"HSET", p + "hash", "f3", "v3"},
        {"XADD", p + "stream", "3-1", "f", "x"},
        {"EXPIRE", p + "str", "3600"},
        {"MULTI"},
        {"INCR", p + "ctr"},
    };
    if (s.vectorSets) c.push_back({"VADD", p + "vec", "VALUES", "3", "4", "5", "6", "e2"});
    c.insert(c.end(), {{"RPUSH", p + "list", "e"}, {"EXEC"}});
    if (s.fieldExpiry) {
        c.push_back({"HPEXPIRE", p + "hfe", "7200000", "FIELDS", "1", "later"});
        c.push_back({"HPERSIST", p + "hfebig", "FIELDS", "1", "f2"});
    }
    if (s.hashCommands) {
        c.push_back({"HSETEX", p + "hsx", "PX", "3600000", "FIELDS", "2", "a", "1", "b", "2"});
        c.push_back({"HSETEX", p + "hsplain", "FIELDS", "1", "a", "1"});
        c.push_back({"HINCRBYFLOAT", p + "hfe", "n", "1.5"});
        c.push_back({"HGETEX", p + "hfe", "PX", "7200000", "FIELDS", "1", "keep"});
        c.push_back({"HGETDEL", p + "hash", "FIELDS", "1", "f1"});
    }
    if (s.ifeq) {
        c.push_back({"SET", p + "cas", "v1"});
        c.push_back({"SET", p + "cas", "v2", "IFEQ", "v1"});
    }
    if (s.msetex) {
        c.push_back({"MSETEX", "2", p + "m1", "a", p + "m2", "b", "PX", "3600000"});
        c.push_back({"SET", p + "gone", "x"});
        c.push_back({"DELIFEQ", p + "gone", "x"});
    }
    c.push_back({"SET", p + "done", "1"});
    return c;
}

// The keys a pair cannot hold whole: hashes whose field expiry the target lacks, a vector set.
std::set<std::string> expectedDifferences(const Engine& s, const Engine& t, const std::string& p) {
    std::set<std::string> keys;
    if (s.fieldExpiry && !t.fieldExpiry) keys.insert({p + "hfe", p + "hfebig"});
    if (s.hashCommands && !t.fieldExpiry) keys.insert(p + "hsx");
    if (s.vectorSets && !t.vectorSets) keys.insert(p + "vec");
    return keys;
}

std::set<std::string> matches(const std::string& text, const std::regex& re) {
    std::set<std::string> out;
    for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it)
        out.insert((*it)[1]);
    return out;
}

std::string joined(const std::set<std::string>& keys, const std::string& prefix) {
    std::string out;
    for (const auto& k : keys) {
        if (!out.empty()) out += ' ';
        out.append(k, prefix.size());
    }
    return out.empty() ? "-" : out;
}

// One copy from the source into one target, from its start to verify's answer.
struct Pair {
    const Engine* target;
    RedisServer* server;
    std::unique_ptr<Tool> tool;
};

}  // namespace

class QuorelEngineMatrix : public ::testing::TestWithParam<Engine> {
  protected:
    // The targets are started once and shared: each source's keys carry its name.
    static void SetUpTestSuite() {
        for (const Engine& t : kTargets) {
            std::string why;
            auto s = startEngine(t, &why);
            if (!s) std::printf("matrix: target %s left out: %s\n", t.name, why.c_str());
            targets().push_back(std::move(s));
        }
    }
    static void TearDownTestSuite() { targets().clear(); }
    static std::vector<std::unique_ptr<RedisServer>>& targets() {
        static std::vector<std::unique_ptr<RedisServer>> t;
        return t;
    }

    void checkPair(const Engine& s, const Pair& pair, const std::string& from,
                   const std::string& p);
};

void QuorelEngineMatrix::checkPair(const Engine& s, const Pair& pair, const std::string& from,
                                   const std::string& p) {
    const Engine& t = *pair.target;
    SCOPED_TRACE(std::string(s.name) + " -> " + t.name);
    RespClient dst(pair.server->addr());
    ASSERT_TRUE(eventually(
        [&] {
            return dst.call({"EXISTS", p + "done"}).integer == 1;
        },
        30s))
        << pair.tool->proc->log();
    TempDir dir;
    const std::string json = dir.path() + "/diff.json";
    // Each target holds every source's keys, each source's under its own prefix.
    ProcResult v =
        runProcess({QUOREL_BIN, "verify", "--from=" + from, "--target=" + pair.server->addr(),
                    "--rounds=1", "--ignore-extra", "--json=" + json},
                   "", {}, 120);
    const std::string log = pair.tool->proc->log();
    const std::string stats = pair.tool->stats();
    const std::set<std::string> want = expectedDifferences(s, t, p);
    const std::set<std::string> found = matches(readText(json), std::regex("\"key\":\"([^\"]*)\""));
    const std::set<std::string> declared =
        matches(log, std::regex("difference declared: key \"([^\"]*)\""));
    EXPECT_EQ(v.status, want.empty() ? 0 : 1) << v.err;
    EXPECT_EQ(found, want) << v.err;
    EXPECT_EQ(declared, want) << log;
    // Nothing else failed: every refusal is one of the declared ones.
    EXPECT_EQ(statNumber(stats, "keys_failed"), statNumber(stats, "keys_type_unsupported"))
        << stats;
    EXPECT_EQ(statNumber(stats, "commands_failed"), statNumber(stats, "commands_unsupported"))
        << stats;
    EXPECT_EQ(statNumber(stats, "hash_field_ttls_dropped") > 0, s.fieldExpiry && !t.fieldExpiry)
        << stats;
    EXPECT_EQ(statNumber(stats, "keys_type_unsupported") > 0, s.vectorSets && !t.vectorSets)
        << stats;
    const std::string ttls = s.fieldExpiry ? (t.fieldExpiry ? "kept" : "dropped") : "-";
    std::printf("matrix: %-10s -> %-10s verify %d; field expiry %s; differs: %s\n", s.name, t.name,
                v.status, ttls.c_str(), joined(found, p).c_str());
}

TEST_P(QuorelEngineMatrix, CopiedAndVerified) {
    const Engine& s = GetParam();
    std::string why;
    auto source = startEngine(s, &why);
    if (!source) GTEST_SKIP() << why;
    const std::string p = std::string(s.name) + ":";
    RespClient src(source->addr());
    for (const Args& c : fill(s, p)) ASSERT_FALSE(src.call(c).isError()) << c[0] << " " << c[1];

    std::vector<Pair> pairs;
    for (size_t i = 0; i < std::size(kTargets); ++i) {
        if (!targets()[i]) continue;
        pairs.push_back({&kTargets[i], targets()[i].get(), nullptr});
        pairs.back().tool = std::make_unique<Tool>(source->addr(), targets()[i]->addr());
    }
    for (const Pair& pair : pairs)
        ASSERT_TRUE(pair.tool->proc->waitFor("sync rdb done", 1, 60s)) << pair.tool->proc->log();
    for (const Args& c : liveWrites(s, p)) {
        Reply r = src.call(c);
        // Inside MULTI the answer is QUEUED; only a command the source itself refuses fails.
        ASSERT_FALSE(r.isError()) << c[0] << ": " << r.str;
    }
    for (const Pair& pair : pairs) checkPair(s, pair, source->addr(), p);
}

INSTANTIATE_TEST_SUITE_P(ByRelease, QuorelEngineMatrix, ::testing::ValuesIn(kSources),
                         [](const auto& info) {
                             std::string n;
                             for (char c : std::string(info.param.name))
                                 if (std::isalnum(static_cast<unsigned char>(c))) n += c;
                             return n;
                         });
