// End to end: a 3-master source cluster copied into a 3-master target cluster, cut over with
// `quorel cutover` and cleaned up with `quorel cleanup`; a shard whose copy ends while its
// writes are paused, and a key only on the target, each end the cut-over with the sources
// writable again.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "keys/own_keys.h"
#include "support/eventually.h"
#include "support/proc.h"
#include "support/redis.h"
#include "support/resp_client.h"
#include "support/sync_load.h"
#include "support/tool.h"
#include "wire/hash_slot.h"
#include "wire/resp_conn.h"
#include "wire/slot_map.h"

namespace {

using Args = std::vector<std::string>;

std::unique_ptr<RedisCluster> startCluster(const std::vector<std::string>& extra = {}) {
    std::string why;
    auto c = RedisCluster::start(3, 0, &why, extra);
    EXPECT_TRUE(c) << why;
    return c;
}

SlotMap mapOf(const RedisCluster& c) {
    auto conn = RespConn::open(c.seedAddr(), "test", {});
    if (!conn.ok()) return {};
    auto map = readSlotMap(conn.value);
    return map.ok() ? std::move(map.value) : SlotMap{};
}

// The master of c that serves key.
std::string ownerOf(const RedisCluster& c, std::string_view key) {
    const SlotMap map = mapOf(c);
    const std::string* owner = map.ownerOfKey(key);
    return owner ? *owner : "";
}

// Keys spread over every slot, a user key that begins as the tool's own do, and one named as
// another source's checkpoint that holds a plain string.
void fill(const RedisCluster& c, int n) {
    std::vector<std::string> keys;
    for (int i = 0; i < n; ++i) keys.push_back("user:" + std::to_string(i));
    keys.push_back(std::string(kOwnKeyPrefix) + "user-data");
    keys.push_back(slotCheckpointKey("10.9.9.9:1", 5));
    for (const std::string& k : keys) {
        Reply r = RespClient(ownerOf(c, k)).call({"SET", k, "v"});
        ASSERT_FALSE(r.isError()) << r.str;
    }
}

int64_t keysOn(const RedisCluster& c) {
    int64_t n = 0;
    for (const auto& node : c.nodes) n += RespClient(node->addr()).call({"DBSIZE"}).integer;
    return n;
}

// The tool's own keys (by their exact names) on every node of c.
int64_t ownKeysOn(const RedisCluster& c) {
    int64_t n = 0;
    for (const auto& node : c.nodes) {
        RespClient rc(node->addr());
        std::string cursor = "0";
        do {
            Reply r = rc.call({"SCAN", cursor, "COUNT", "1000"});
            cursor = r.elements.at(0).str;
            for (const Reply& k : r.elements.at(1).elements) {
                const OwnKeyName own = parseOwnKeyName(k.str);
                n += own.kind != OwnKeyName::Kind::User && own.source != "10.9.9.9:1";
            }
        } while (cursor != "0");
    }
    return n;
}

// A key the master of c at addr serves.
std::string keyServedBy(const RedisCluster& c, const std::string& addr) {
    const SlotMap map = mapOf(c);
    for (int i = 0; i < 100000; ++i) {
        std::string k = "probe:" + std::to_string(i);
        if (const std::string* owner = map.ownerOfKey(k); owner && *owner == addr) return k;
    }
    return "";
}

// Whether a write to the master of c at addr is answered within a second (it is not while its
// writes are paused; the write then goes with the connection). Leaves nothing behind.
bool writable(const RedisCluster& c, const std::string& addr) {
    const std::string key = keyServedBy(c, addr);
    auto conn = RespConn::open(addr, "test", {{}, 1000, 1});
    if (!conn.ok() || !conn.value.call({"SET", key, "1"}).ok()) return false;
    return conn.value.call({"DEL", key}).ok();
}

ProcResult quorel(const Args& words, double timeoutSec = 120) {
    Args argv = {QUOREL_BIN};
    argv.insert(argv.end(), words.begin(), words.end());
    ProcResult r = runProcess(argv, "", {}, timeoutSec);
    r.err = stripStamps(r.err);
    return r;
}

std::string lastLine(const std::string& text) {
    std::string t = text;
    while (!t.empty() && t.back() == '\n') t.pop_back();
    return t.substr(t.rfind('\n') + 1);
}

}  // namespace

// A source and a target cluster for the suite; each test starts from empty ones.
class QuorelCutover : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        source_ =
            startCluster({"--repl-diskless-sync-delay", "0", "--repl-ping-replica-period", "1"})
                .release();
        target_ = startCluster().release();
    }
    static void TearDownTestSuite() {
        delete source_;
        delete target_;
        source_ = target_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(source_ && target_);
        for (const RedisCluster* c : {source_, target_})
            for (const auto& n : c->nodes) RespClient(n->addr()).call({"FLUSHALL"});
    }
    // One tool per source master, named as the manager names them, each past its full copy.
    void startTools() {
        for (const auto& n : source_->nodes)
            tools_.push_back(std::make_unique<Tool>(n->addr(), target_->seedAddr()));
        for (auto& t : tools_)
            ASSERT_TRUE(t->proc->waitFor("sync rdb done", 1, 60s)) << t->proc->log();
    }
    static Args withEnds(Args words) {
        words.push_back("--from=" + source_->seedAddr());
        words.push_back("--target=" + target_->seedAddr());
        return words;
    }

    static inline RedisCluster* source_ = nullptr;
    static inline RedisCluster* target_ = nullptr;
    std::vector<std::unique_ptr<Tool>> tools_;
};

// The whole end of a migration run by the manager under a write load: the cut-over pauses every
// source master and says so once the target holds what they hold; with the tools stopped, the
// clean-up leaves the target holding exactly the source's keys.
TEST_F(QuorelCutover, ManagerCopyCutOverAndCleanUp) {
    fill(*source_, 3000);
    std::vector<std::string> nodes;
    for (const auto& n : source_->nodes) nodes.push_back(n->addr());
    std::vector<std::unique_ptr<WriteLoad>> loads;
    for (const char* tag : {"a", "b", "c"})
        loads.push_back(std::make_unique<WriteLoad>(nodes, tag));

    TempDir dir;
    std::string path = std::filesystem::path(QUOREL_BIN).parent_path().string() + ":" +
                       (getenv("PATH") ? getenv("PATH") : "");
    auto manager = std::make_unique<BackgroundProcess>(
        Args{SHARDHERD_BIN, "--from=" + source_->seedAddr(), "--target=" + target_->seedAddr(),
             "--sync-parallel=3", "--httpport=" + std::to_string(freePort())},
        dir.path(), Args{"PATH=" + path});
    ASSERT_TRUE(manager->waitFor("is sync is finished, syncing incremental data", 3, 90s))
        << manager->log();
    for (auto& l : loads) ASSERT_TRUE(l->advance(100));

    Args cut = withEnds({"cutover", "--cluster", "--pause=60"});
    ProcResult r = quorel(cut);
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_NE(r.out.find("cut over now"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("writes stay paused for another"), std::string::npos) << r.out;
    for (const std::string& n : nodes) EXPECT_FALSE(writable(*source_, n)) << n;

    // The writes held by the pause go with their connections, so the source stays as it was cut
    // over.
    for (auto& l : loads) l->stop();
    manager.reset();
    for (const std::string& n : nodes) RespClient(n).call({"CLIENT", "UNPAUSE"});

    const int64_t own = ownKeysOn(*target_);
    EXPECT_GT(own, 0);
    ProcResult clean = quorel({"cleanup", "--target=" + target_->seedAddr()});
    EXPECT_EQ(clean.status, 0) << clean.err;
    EXPECT_NE(clean.err.find("removed " + std::to_string(own) + " of the tool's keys"),
              std::string::npos)
        << clean.err;
    EXPECT_NE(clean.err.find("keys of 3 source(s)"), std::string::npos) << clean.err;
    EXPECT_NE(clean.err.find("kept 1 keys named as checkpoints that hold something else"),
              std::string::npos)
        << clean.err;
    EXPECT_EQ(ownKeysOn(*target_), 0);
    EXPECT_EQ(keysOn(*target_), keysOn(*source_));
    Args check = withEnds({"verify", "--cluster", "--rounds=1"});
    ProcResult v = quorel(check);
    EXPECT_EQ(v.status, 0) << v.err;
    EXPECT_NE(v.err.find("and no other"), std::string::npos) << v.err;
}

// A shard whose copy goes away while the sources are paused: the cut-over names it, and every
// source master takes writes again at once, long before the pause would have ended.
TEST_F(QuorelCutover, ShardWhoseCopyEnds) {
    fill(*source_, 300);
    startTools();
    // Stopped, the tool keeps its connections but brings its checkpoints no further.
    const pid_t pid = tools_[1]->proc->pid();
    ::kill(pid, SIGSTOP);
    const std::string shard = source_->nodes[1]->addr();
    ASSERT_EQ(
        RespClient(shard).call({"SET", "{" + keyServedBy(*source_, shard) + "}:behind", "1"}).str,
        "OK");

    // Within a short pause it cannot catch up.
    ProcResult late = quorel(withEnds({"cutover", "--cluster", "--pause=3"}));
    EXPECT_EQ(late.status, 1) << late.err;
    EXPECT_EQ(lastLine(late.err).rfind("quorel cutover: shard " + shard +
                                           ": the target did not catch up within the pause of 3 s "
                                           "(--pause): the target's checkpoints reach offset ",
                                       0),
              0u)
        << late.err;

    Args cut = withEnds({"cutover", "--cluster", "--pause=60"});
    auto running = std::async(std::launch::async, [&] { return quorel(cut); });
    ASSERT_TRUE(eventually([&] { return !writable(*source_, shard); }, 20s, 100ms));
    ::kill(pid, SIGKILL);
    ProcResult r = running.get();
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string line = lastLine(r.err);
    EXPECT_EQ(line.rfind("quorel cutover: shard " + shard + ": no copy of it is connected", 0), 0u)
        << r.err;
    EXPECT_NE(line.find("the sources' writes are unpaused"), std::string::npos) << line;
    for (const auto& n : source_->nodes) EXPECT_TRUE(writable(*source_, n->addr())) << n->addr();
    EXPECT_EQ(r.out, "");

    // Gone before the cut-over begins: it pauses nothing.
    r = quorel(cut);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(lastLine(r.err).rfind("quorel cutover: shard " + shard + ": no copy of it", 0), 0u)
        << r.err;
    EXPECT_EQ(r.err.find("writes paused"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("unpaused"), std::string::npos) << r.err;
}

// A key only the target holds is a difference: verify counts it, the cut-over names it and
// unpauses; the clean-up refuses while the copies run and leaves their keys as they are.
TEST_F(QuorelCutover, KeyOnlyOnTheTarget) {
    fill(*source_, 300);
    startTools();
    RespClient(ownerOf(*target_, "stale")).call({"SET", "stale", "gone from the source"});

    Args check = withEnds({"verify", "--cluster", "--rounds=1"});
    ProcResult v = quorel(check);
    EXPECT_EQ(v.status, 1) << v.err;
    EXPECT_NE(v.err.find("extra 1)"), std::string::npos) << v.err;
    EXPECT_NE(v.err.find("\"stale\" extra: only on the target"), std::string::npos) << v.err;
    check.push_back("--ignore-extra");
    EXPECT_EQ(quorel(check).status, 0);

    Args cut = withEnds({"cutover", "--cluster"});
    ProcResult r = quorel(cut);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(lastLine(r.err).find(": 1 keys differ on the target, the first \"stale\" (extra: "
                                   "only on the target); the sources' writes are unpaused"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(lastLine(r.err).rfind("quorel cutover: shard " + ownerOf(*source_, "stale"), 0), 0u)
        << r.err;
    for (const auto& n : source_->nodes) EXPECT_TRUE(writable(*source_, n->addr())) << n->addr();

    const int64_t own = ownKeysOn(*target_);
    ProcResult clean = quorel({"cleanup", "--target=" + target_->seedAddr()});
    EXPECT_EQ(clean.status, 1) << clean.err;
    EXPECT_NE(clean.err.find("a copy is still connected to the target: quorel-copy-"),
              std::string::npos)
        << clean.err;
    EXPECT_NE(clean.err.find("nothing was removed"), std::string::npos) << clean.err;
    EXPECT_EQ(ownKeysOn(*target_), own);
    EXPECT_GT(own, 0);
}

// A standalone source and target: a quiet stream (the source's pings only) still brings the
// checkpoint to the source's offset, which is what the cut-over waits for; it then says so.
TEST(QuorelCutoverStandalone, QuietSourceReachesItsOffset) {
    std::string why;
    RedisServer::Options o;
    o.extra = {"--repl-diskless-sync-delay", "0", "--repl-ping-replica-period", "1"};
    auto source = RedisServer::start(o, &why);
    ASSERT_TRUE(source) << why;
    auto target = RedisServer::start({}, &why);
    ASSERT_TRUE(target) << why;
    RespClient(source->addr()).call({"SET", "a", "1"});
    Tool tool(source->addr(), target->addr());
    ASSERT_TRUE(tool.proc->waitFor("sync rdb done", 1, 60s)) << tool.proc->log();
    RespClient(source->addr()).call({"SET", "b", "2"});

    // Pings move the source's offset past the last write; the checkpoint follows them.
    RespClient t(target->addr());
    auto checkpointAt = [&] {
        std::string pos = t.call({"HGET", checkpointKey(source->addr()), "pos"}).str;
        const size_t sp = pos.find(' ');
        return sp == std::string::npos ? -1 : std::stoll(pos.substr(sp + 1));
    };
    auto sourceAt = [&] {
        return infoNumber(infoOf(source->addr(), "replication"), "master_repl_offset");
    };
    int64_t written = -1;
    ASSERT_TRUE(eventually(
        [&] {
            written = checkpointAt();
            return written > 0 && written == sourceAt();
        },
        10s, 50ms))
        << checkpointAt() << " " << sourceAt() << tool.proc->log();
    ASSERT_TRUE(eventually([&] { return sourceAt() > written; }, 10s, 100ms));
    EXPECT_TRUE(eventually(
        [&] {
            const int64_t at = checkpointAt();
            return at > written && at == sourceAt();
        },
        10s, 50ms))
        << checkpointAt() << " " << sourceAt() << tool.proc->log();

    ProcResult r =
        quorel({"cutover", "--from=" + source->addr(), "--target=" + target->addr(), "--pause=20"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("cut over now: the target holds what the 1 source master(s) hold"),
              std::string::npos)
        << r.out;
    RespClient(source->addr()).call({"CLIENT", "UNPAUSE"});
}
