// End to end: a source cluster moves slots between its masters while its shards are copied
// (redis-cli's reshard, or one slot by hand with writes and deletes between its batches), during
// the command stream and during one shard's full copy, into a standalone and a cluster target.
// Afterwards the target holds exactly what the source holds: nothing lost, nothing resurrected.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "escape.h"
#include "fd.h"
#include "keys/own_keys.h"
#include "support/eventually.h"
#include "support/fault_proxy.h"
#include "support/proc.h"
#include "support/redis.h"
#include "support/reshard.h"
#include "support/resp_client.h"
#include "support/sync_load.h"
#include "support/tool.h"

namespace {

using namespace std::chrono_literals;

// When the move happens: every shard streaming, or the giving or receiving master's shard
// still in its full copy.
enum class Stage { Stream, GivingInFullCopy, ReceivingInFullCopy };
enum class How { Cli, ByHand };

struct ReshardCase {
    std::string name;
    Stage stage = Stage::Stream;
    How how = How::Cli;
    bool clusterTarget = false;
};

void PrintTo(const ReshardCase& c, std::ostream* os) {
    *os << c.name;
}

ReshardCase reshardCase(std::string name, Stage stage, How how, bool clusterTarget) {
    ReshardCase c;
    c.name = std::move(name);
    c.stage = stage;
    c.how = how;
    c.clusterTarget = clusterTarget;
    return c;
}

constexpr int kCliSlots = 300;      // slots redis-cli moves from the first master to the second
constexpr int kSlotKeys = 150;      // counters, and as many strings, in the slot moved by hand
constexpr size_t kBatch = 25;       // keys per MIGRATE of the move by hand
constexpr int kBallastKeys = 1000;  // 5 kB each on the master whose full copy is held back

std::string tagOf(int slot) {
    return std::to_string(tagOfSlot(slot));
}

std::string slotKey(int slot, const char* kind, int i) {
    std::string k = std::string("{").append(tagOf(slot)).append("}:");
    return k.append(kind).append(std::to_string(i));
}

// Every string key a node holds, with its value; the sync tool's own keys left out.
std::map<std::string, std::string> stringsOn(const std::string& addr) {
    std::map<std::string, std::string> out;
    RespClient c(addr);
    std::string cursor = "0";
    do {
        Reply r = c.call({"SCAN", cursor, "COUNT", "1000"});
        if (r.elements.size() != 2) break;
        cursor = r.elements[0].str;
        std::vector<std::string> keys;
        for (const Reply& k : r.elements[1].elements)
            if (parseOwnKeyName(k.str).kind == OwnKeyName::Kind::User) keys.push_back(k.str);
        for (const std::string& k : keys)
            if (c.send({"GET", k})) return out;
        for (const std::string& k : keys) {
            Result<Reply> v = c.readReply();
            if (!v.ok()) return out;
            out[k] = v.value.isError() ? "(" + v.value.str + ")" : v.value.str;
        }
    } while (cursor != "0");
    return out;
}

std::map<std::string, std::string> stringsOnAll(const std::vector<std::string>& addrs) {
    std::map<std::string, std::string> all;
    for (const std::string& a : addrs) all.merge(stringsOn(a));
    return all;
}

// The first line of log that holds text, empty when none does.
std::string firstLineWith(const std::string& log, const std::string& text) {
    const size_t at = log.find(text);
    if (at == std::string::npos) return "";
    const size_t from = log.rfind('\n', at);
    const size_t start = from == std::string::npos ? 0 : from + 1;
    return log.substr(start, log.find('\n', at) - start);
}

std::string firstFew(const std::vector<std::string>& keys) {
    std::string s;
    for (size_t i = 0; i < keys.size() && i < 10; ++i) s.append(" ").append(keys[i]);
    return s;
}

bool portIsFree(int port) {
    Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return fd.valid() && bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// The first of count loopback ports free now, below those the kernel hands out to outgoing
// connections: the manager gives its tools consecutive ports, one a second, and a tool whose port
// is taken meanwhile runs without its status server.
int freePortRun(int count) {
    int ephemeral = 32768;
    std::istringstream(readText("/proc/sys/net/ipv4/ip_local_port_range")) >> ephemeral;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const int base = freePort();
        bool free = base + count <= ephemeral;
        for (int p = base + 1; p < base + count && free; ++p) free = portIsFree(p);
        if (free) return base;
    }
    return freePort();
}

// The sync tool's status port that reports on master, among the manager's ports from base on.
std::map<std::string, int> portsByShard(int base, int count) {
    std::map<std::string, int> out;
    for (int p = base; p < base + count; ++p) {
        std::string url = "127.0.0.1:";
        url.append(std::to_string(p)).append("/metrics");
        const std::string m = runProcess({"curl", "-s", url}).out;
        const size_t at = m.find("shard=\"");
        if (at == std::string::npos) continue;
        const size_t from = at + 7;
        out[m.substr(from, m.find('"', from) - from)] = p;
    }
    return out;
}

// The tool has read all its master wrote and the target has answered all of it.
bool shardCaughtUp(int port, const std::string& master) {
    const std::string s = statsOf(port);
    return statNumber(s, "lag_bytes") == 0 &&
           statNumber(s, "repl_offset") ==
               infoNumber(infoOf(master, "replication"), "master_repl_offset");
}

// Between the batches of a move by hand: an INCR and a DEL of keys still on the giving master,
// an INCR, a SET and a DEL of keys already moved, and a new key (both through ASK).
void writeMidMove(ClusterWriter& w, const SlotMove& m, int k, std::vector<std::string>& deleted) {
    const std::string slot = std::to_string(m.slot);
    auto keysOn = [&](const std::string& addr, char kind) {
        std::vector<std::string> out;
        for (const Reply& r :
             RespClient(addr).call({"CLUSTER", "GETKEYSINSLOT", slot, "1000"}).elements)
            if (r.str.find(std::string("}:") + kind) != std::string::npos) out.push_back(r.str);
        return out;
    };
    const std::vector<std::string> aCounters = keysOn(m.fromAddr, 'n'),
                                   aStrings = keysOn(m.fromAddr, 't'),
                                   bCounters = keysOn(m.toAddr, 'n'),
                                   bStrings = keysOn(m.toAddr, 't');
    if (!aCounters.empty()) w.call({"INCR", aCounters.front()});
    if (aStrings.size() > 1) {
        w.call({"DEL", aStrings.back()});
        deleted.push_back(aStrings.back());
    }
    if (!bCounters.empty()) w.call({"INCR", bCounters.front()});
    if (bStrings.size() > 1) {
        w.call({"SET", bStrings.front(), std::string("moved-then-set-").append(std::to_string(k))});
        w.call({"DEL", bStrings.back()});
        deleted.push_back(bStrings.back());
    }
    w.call({"SET", slotKey(m.slot, "f", k), "made-mid-move"});
}

}  // namespace

// One source cluster and one target cluster for every case; each case starts from empty ones
// (the source's slot map is what the cases before left: each moves slots of the first master
// to the second).
class QuorelSourceReshard : public ::testing::TestWithParam<ReshardCase> {
  protected:
    static void SetUpTestSuite() {
        startSource();
        std::string why;
        target_ = RedisCluster::start(3, 0, &why).release();
        ASSERT_NE(target_, nullptr) << why;
    }
    static void startSource() {
        std::string why;
        source_ =
            RedisCluster::start(
                3, 0, &why, {"--repl-diskless-sync-delay", "0", "--repl-ping-replica-period", "1"})
                .release();
        ASSERT_NE(source_, nullptr) << why;
    }
    static void TearDownTestSuite() {
        delete source_;
        delete target_;
        source_ = target_ = nullptr;
    }
    void SetUp() override;

    std::string giving() const { return source_->nodes[0]->addr(); }
    std::string receiving() const { return source_->nodes[1]->addr(); }
    std::vector<std::string> masters(const RedisCluster& c) const;
    std::string targetAddr() const {
        return standalone_ ? standalone_->addr() : target_->seedAddr();
    }
    std::vector<std::string> targetNodes() const {
        return standalone_ ? std::vector<std::string>{standalone_->addr()} : masters(*target_);
    }

    void writeKeys(const std::vector<std::string>& tags, int slot);
    SlotMove slotMove(int slot) const;
    void moveDuringStream(const ReshardCase& c, const std::vector<std::string>& tags, int slot);
    void reshardLowestSlots();
    void moveWithWrites(int slot);
    std::unique_ptr<FaultProxy> slowSnapshotOf(const std::string& held, int slot);
    void moveDuringFullCopy(const ReshardCase& c, const std::vector<std::string>& tags, int slot);
    void expectTargetHoldsSource();
    bool everyShardCaughtUp() const;

    static inline RedisCluster* source_ = nullptr;
    static inline RedisCluster* target_ = nullptr;
    std::unique_ptr<RedisServer> standalone_;
    std::map<std::string, int> ports_;  // each source master's tool's status port
    std::string logs_;                  // every tool's log, once the tools caught up
    std::map<std::string, int64_t> incrs_;
    std::vector<std::string> deleted_;
};

void QuorelSourceReshard::SetUp() {
    ASSERT_NE(source_, nullptr);
    ASSERT_NE(target_, nullptr);
    // A case that failed mid-move leaves a slot open: the next one starts on a new source.
    if (!eventually([] { return clusterSettled(source_->seedAddr()); }, 10s)) {
        delete source_;
        startSource();
        ASSERT_NE(source_, nullptr);
    }
    for (const auto* c : {source_, target_})
        for (const std::string& m : masters(*c)) RespClient(m).call({"FLUSHALL"});
    if (!GetParam().clusterTarget) standalone_ = startServer();
    ASSERT_TRUE(standalone_ || GetParam().clusterTarget);
}

std::vector<std::string> QuorelSourceReshard::masters(const RedisCluster& c) const {
    std::vector<std::string> out;
    for (const ClusterNodeInfo& n : clusterNodesOf(c.seedAddr()))
        if (n.master) out.push_back(n.addr);
    return out;
}

// Keys over every slot, the load's own keys (counters at 0), and the keys of the slot that moves
// by hand.
void QuorelSourceReshard::writeKeys(const std::vector<std::string>& tags, int slot) {
    ClusterWriter w(source_->seedAddr());
    for (int i = 0; i < 3000; ++i)
        w.call({"SET", std::string("pre:").append(std::to_string(i)), "p"});
    for (const std::string& t : tags) {
        for (int j = 0; j < SpreadLoad::kCounters; ++j)
            w.call({"SET", SpreadLoad::counterKey(t, j), "0"});
        for (int j = 0; j < SpreadLoad::kStrings; ++j)
            w.call({"SET", SpreadLoad::stringKey(t, j), "x"});
    }
    for (int i = 0; i < kSlotKeys; ++i) {
        w.call({"SET", slotKey(slot, "n", i), "0"});
        w.call({"SET", slotKey(slot, "t", i), "before-the-move"});
    }
}

SlotMove QuorelSourceReshard::slotMove(int slot) const {
    SlotMove m;
    m.slot = slot;
    m.fromAddr = giving();
    m.fromId = nodeIdOf(giving());
    m.toAddr = receiving();
    m.toId = nodeIdOf(receiving());
    m.masters = masters(*source_);
    return m;
}

bool QuorelSourceReshard::everyShardCaughtUp() const {
    for (const auto& [master, port] : ports_)
        if (!shardCaughtUp(port, master)) return false;
    return !ports_.empty();
}

TEST_P(QuorelSourceReshard, TargetEndsEqualToSource) {
    const ReshardCase& c = GetParam();
    // Slots are taken from either end of the giving master's: redis-cli moves its lowest, the
    // move by hand its highest.
    const std::vector<int> served = slotsServedBy(giving());
    ASSERT_GT(served.size(), static_cast<size_t>(kCliSlots) + 10);
    const int slot = served.back();
    std::vector<std::string> tags = {tagOf(slot)};
    for (int i = 0; i < kCliSlots; i += 10) tags.push_back(tagOf(served[static_cast<size_t>(i)]));
    for (int s = 0; s < 16384; s += 128) tags.push_back(tagOf(s));
    writeKeys(tags, slot);

    if (c.stage == Stage::Stream)
        moveDuringStream(c, tags, slot);
    else
        moveDuringFullCopy(c, tags, slot);
    if (HasFatalFailure()) return;
    expectTargetHoldsSource();
}

// The manager copies every master, as an operator runs it; once every shard streams and has
// caught up, slots move under the load.
void QuorelSourceReshard::moveDuringStream(const ReshardCase& c,
                                           const std::vector<std::string>& tags, int slot) {
    TempDir dir;
    const int base = freePortRun(3);
    std::string path = std::filesystem::path(QUOREL_BIN).parent_path().string() + ":" +
                       (getenv("PATH") ? getenv("PATH") : "");
    BackgroundProcess manager(
        {SHARDHERD_BIN, "--from=" + source_->seedAddr(), "--target=" + targetAddr(),
         "--sync-parallel=3", std::string("--httpport=").append(std::to_string(base))},
        dir.path(), {"PATH=" + path});
    auto logs = [&] {
        std::string all;
        std::error_code ec;
        for (const auto& f : std::filesystem::directory_iterator(dir.path() + "/logs", ec))
            if (f.path().filename().string().starts_with("shardherd.log."))
                all += readText(f.path().string());
        return all;
    };
    ASSERT_TRUE(manager.waitFor("is sync is finished, syncing incremental data", 3, 60s))
        << manager.log();
    ASSERT_TRUE(eventually([&] { return portsByShard(base, 3).size() == 3; }, 10s))
        << "status ports from " << base << "\n"
        << logs();
    ports_ = portsByShard(base, 3);
    ASSERT_TRUE(eventually([&] { return everyShardCaughtUp(); }, 30s)) << logs();

    SpreadLoad load(source_->seedAddr(), tags);
    ASSERT_TRUE(load.advance(300));
    if (c.how == How::Cli)
        reshardLowestSlots();
    else
        moveWithWrites(slot);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(load.advance(300));
    load.stop();
    EXPECT_GT(load.redirects(), 0) << "the load never wrote into a slot that moved";
    for (const auto& [k, n] : load.incrs()) incrs_[k] += n;
    ASSERT_TRUE(eventually([&] { return everyShardCaughtUp(); }, 30s)) << logs();
    manager.stop();
    logs_ = logs();
}

// The held master gets a snapshot of some megabytes, which its tool reads through a proxy
// that trickles it.
std::unique_ptr<FaultProxy> QuorelSourceReshard::slowSnapshotOf(const std::string& held, int slot) {
    std::vector<int> heldSlots = slotsServedBy(held);
    heldSlots.erase(std::remove(heldSlots.begin(), heldSlots.end(), slot), heldSlots.end());
    ::preload(held, tagOf(heldSlots.front()), kBallastKeys, 5000);
    std::string why;
    auto proxy = FaultProxy::start(held, &why);
    EXPECT_TRUE(proxy) << why;
    if (proxy) proxy->trickle(8 * 1024, 10ms);
    return proxy;
}

// redis-cli moves the giving master's lowest slots, which hold keys, to the receiving master.
void QuorelSourceReshard::reshardLowestSlots() {
    const std::vector<int> before = slotsServedBy(giving());
    const std::vector<int> moving(before.begin(), before.begin() + kCliSlots);
    ASSERT_GT(keysInSlots(giving(), moving), 0);
    Error e =
        reshardWithCli(source_->seedAddr(), nodeIdOf(giving()), nodeIdOf(receiving()), kCliSlots);
    ASSERT_FALSE(e) << e.msg;
    ASSERT_EQ(slotsServedBy(giving()), std::vector<int>(before.begin() + kCliSlots, before.end()));
    EXPECT_EQ(keysInSlots(giving(), moving), 0);
}

void QuorelSourceReshard::moveWithWrites(int slot) {
    ClusterWriter w(source_->seedAddr());
    const SlotMove m = slotMove(slot);
    Error e = moveSlotByHand(m, kBatch, [&](int k) { writeMidMove(w, m, k, deleted_); });
    ASSERT_FALSE(e) << e.msg;
    ASSERT_GT(w.asked(), 0) << "no write reached a moved key through ASK";
    for (const auto& [k, n] : w.incrs()) incrs_[k] += n;
}

// One tool per master, so that one of them can start late and copy slowly: the held shard's
// tool starts after the first batch of the move by hand (its snapshot holds part of the slot on
// each side) and is still in its full copy when the move ends.
void QuorelSourceReshard::moveDuringFullCopy(const ReshardCase& c,
                                             const std::vector<std::string>& tags, int slot) {
    const std::string held = c.stage == Stage::GivingInFullCopy ? giving() : receiving();
    std::unique_ptr<FaultProxy> proxy = slowSnapshotOf(held, slot);
    ASSERT_TRUE(proxy);
    std::map<std::string, std::unique_ptr<Tool>> tools;
    for (const std::string& m : masters(*source_))
        if (m != held) tools[m] = std::make_unique<Tool>(m, targetAddr());
    auto logs = [&tools] {
        std::string all;
        for (auto& [addr, t] : tools) all += t->proc->log();
        return all;
    };
    for (auto& [m, t] : tools) ASSERT_TRUE(t->proc->waitFor("sync rdb done", 1, 60s)) << m;
    // Past "sync rdb done" the source sends its stream only once the tool's first ACK came.
    for (auto& [addr, t] : tools) ports_[addr] = t->port;
    ASSERT_TRUE(eventually([&] { return everyShardCaughtUp(); }, 30s)) << logs();

    SpreadLoad load(source_->seedAddr(), tags);
    ASSERT_TRUE(load.advance(300));
    ClusterWriter w(source_->seedAddr());
    const SlotMove m = slotMove(slot);
    std::unique_ptr<Tool> late;
    int64_t onGiving = -1, onReceiving = -1;
    Error e = moveSlotByHand(m, kBatch, [&](int k) {
        if (k == 1) {
            late = std::make_unique<Tool>(proxy->addr(), targetAddr());
            if (!late->proc->waitFor("full sync started", 1, 30s)) return;
            onGiving = keysInSlots(giving(), {slot});
            onReceiving = keysInSlots(receiving(), {slot});
        }
        writeMidMove(w, m, k, deleted_);
    });
    ASSERT_FALSE(e) << e.msg;
    ASSERT_TRUE(late) << "the slot had no keys to move";
    // The held shard's snapshot was taken mid-move, and its copy outlasted the move.
    EXPECT_GT(onGiving, 0) << late->proc->log();
    EXPECT_GT(onReceiving, 0) << late->proc->log();
    ASSERT_EQ(linesWith(late->proc->log(), "sync rdb done"), 0u)
        << "the full copy ended before the move did: " << late->proc->log();
    ASSERT_GT(w.asked(), 0) << "no write reached a moved key through ASK";
    proxy->resume();
    ASSERT_TRUE(late->proc->waitFor("sync rdb done", 1, 60s)) << late->proc->log();
    tools[held] = std::move(late);

    ASSERT_TRUE(load.advance(300));
    load.stop();
    for (const auto& [k, n] : w.incrs()) incrs_[k] += n;
    for (const auto& [k, n] : load.incrs()) incrs_[k] += n;
    for (auto& [addr, t] : tools) ports_[addr] = t->port;
    ASSERT_TRUE(eventually([&] { return everyShardCaughtUp(); }, 30s)) << logs();
    for (auto& [addr, t] : tools) t->proc->stop();
    logs_ = logs();
}

// Every key the source holds, with its value, and no other; the counters at what the source
// acknowledged; what users deleted during the move stays deleted; quorel verify agrees; and no
// tool met a key already there.
void QuorelSourceReshard::expectTargetHoldsSource() {
    const std::map<std::string, std::string> src = stringsOnAll(masters(*source_));
    const std::map<std::string, std::string> dst = stringsOnAll(targetNodes());
    std::vector<std::string> missing, extra, differ;
    for (const auto& [k, v] : src) {
        auto it = dst.find(k);
        if (it == dst.end())
            missing.push_back(k);
        else if (it->second != v)
            differ.push_back(k + " (" + printable(it->second.substr(0, 20)) + " vs " +
                             printable(v.substr(0, 20)) + ")");
    }
    for (const auto& [k, v] : dst)
        if (!src.count(k)) extra.push_back(k);
    EXPECT_EQ(missing.size(), 0u) << "of " << src.size()
                                  << " keys missing on the target:" << firstFew(missing);
    EXPECT_EQ(extra.size(), 0u) << "keys on the target the source lacks:" << firstFew(extra);
    EXPECT_EQ(differ.size(), 0u) << "keys whose value differs (target vs source):"
                                 << firstFew(differ);
    std::vector<std::string> offCount;
    for (const auto& [k, n] : incrs_) {
        auto s = src.find(k), d = dst.find(k);
        const std::string onSource = s == src.end() ? "none" : s->second,
                          onTarget = d == dst.end() ? "none" : d->second;
        if (onSource != std::to_string(n) || onTarget != std::to_string(n))
            offCount.push_back(k + " (" + std::to_string(n) + " INCRs, source " + onSource +
                               ", target " + onTarget + ")");
    }
    EXPECT_EQ(offCount.size(), 0u)
        << "of " << incrs_.size()
        << " counters, these differ from the load's tally:" << firstFew(offCount);
    EXPECT_EQ(deleted_.empty(), GetParam().how == How::Cli);
    for (const std::string& k : deleted_) {
        EXPECT_EQ(src.count(k), 0u) << k;
        EXPECT_EQ(dst.count(k), 0u) << "deleted during the move, back on the target: " << k;
    }
    ProcResult v = runProcess({QUOREL_BIN, "verify", "--cluster", "--rounds=1",
                               "--from=" + source_->seedAddr(), "--target=" + targetAddr()},
                              "", {}, 120);
    EXPECT_EQ(v.status, 0) << v.err << logs_.substr(0, 4000);
    EXPECT_EQ(linesWith(logs_, "BUSYKEY"), 0u) << firstLineWith(logs_, "BUSYKEY");
    // A wait given up is a case the copies could not make exact.
    EXPECT_EQ(linesWith(logs_, "without waiting"), 0u) << firstLineWith(logs_, "without waiting");
}

INSTANTIATE_TEST_SUITE_P(
    Moves, QuorelSourceReshard,
    ::testing::Values(
        reshardCase("StreamCliReshardIntoStandalone", Stage::Stream, How::Cli, false),
        reshardCase("StreamCliReshardIntoCluster", Stage::Stream, How::Cli, true),
        reshardCase("StreamByHandIntoStandalone", Stage::Stream, How::ByHand, false),
        reshardCase("StreamByHandIntoCluster", Stage::Stream, How::ByHand, true),
        reshardCase("GivingInFullCopyIntoStandalone", Stage::GivingInFullCopy, How::ByHand, false),
        reshardCase("GivingInFullCopyIntoCluster", Stage::GivingInFullCopy, How::ByHand, true),
        reshardCase("ReceivingInFullCopyIntoStandalone", Stage::ReceivingInFullCopy, How::ByHand,
                    false),
        reshardCase("ReceivingInFullCopyIntoCluster", Stage::ReceivingInFullCopy, How::ByHand,
                    true)),
    [](const ::testing::TestParamInfo<ReshardCase>& i) { return i.param.name; });
