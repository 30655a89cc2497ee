// A full copy as the built tool makes it: a slow source is not taken for a silent target, the
// marker line counts the copy that finished, and the lines about a snapshot say what happened.

#include "copy/snapshot_copy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <regex>
#include <string>

#include "support/fault_proxy.h"
#include "support/rdb_builder.h"
#include "support/resp_peer.h"
#include "support/sync_load.h"

namespace {

// The keys the marker line says were restored; -1 without one.
int64_t markerKeys(const std::string& log) {
    std::smatch m;
    if (!std::regex_search(log, m, std::regex("sync rdb done: ([0-9]+) keys restored"))) return -1;
    return std::stoll(m[1]);
}

// A source that answers the handshake and SYNC with snapshot, then keeps the link open.
RespPeer::Handler sourceSending(std::string snapshot) {
    return [snapshot](const RespPeer::Command& cmd, size_t) -> RespPeer::Answer {
        if (cmd.at(0) == "SYNC") return {snapshot};
        if (cmd.at(0) == "REPLCONF" && cmd.at(1) == "ACK") return {};
        return {cmd.at(0) == "PING" ? "+PONG\r\n" : "+OK\r\n"};
    };
}

}  // namespace

// The source link slowed to a trickle or stalled in the middle of the snapshot, for longer than
// --target-timeout: keys waiting to be written whole are no silence of the target, so the copy
// goes on once the bytes come, with one full copy; the marker counts its keys, also after a
// copy cut short and made again.
TEST(QuorelSnapshotCopyFaults, SlowSourceIsNoSilentTarget) {
    enum class Fault { Stall, Trickle, CutThenCopyAgain };
    struct Case {
        const char* name;
        Fault fault;
        int fullCopies;
    } cases[] = {
        {"stalled 12 s", Fault::Stall, 1},
        {"1 KB/s for 12 s", Fault::Trickle, 1},
        {"cut, then copied again", Fault::CutThenCopyAgain, 2},
    };
    const int keys = 20000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto source = startServer();
        auto target = startServer();
        ASSERT_TRUE(source && target);
        std::string why;
        auto proxy = FaultProxy::start(source->addr(), &why);
        ASSERT_TRUE(proxy) << why;
        preload(source->addr(), "s", keys, 300);
        const int64_t fullBefore = countersOf(source->addr()).full;
        proxy->trickle(16 * 1024, 10ms);
        Tool tool(proxy->addr(), target->addr(), {"--psync", "--target-timeout=5"});
        ASSERT_TRUE(eventually(
            [&] { return statNumber(tool.stats(), "snapshot_bytes_read") > 1000000; }, 30s))
            << tool.proc->log();
        if (c.fault == Fault::CutThenCopyAgain) {
            proxy->cut();
        } else {
            if (c.fault == Fault::Stall) proxy->stall();
            if (c.fault == Fault::Trickle) proxy->trickle(100, 100ms);
            std::this_thread::sleep_for(12s);
        }
        proxy->resume();
        ASSERT_TRUE(tool.proc->waitFor("sync rdb done", 1, 60s)) << tool.proc->log();
        const std::string log = tool.proc->log();
        std::cout << "[ figures ] " << c.name << ": "
                  << countersOf(source->addr()).full - fullBefore << " full copies, marker "
                  << markerKeys(log) << " keys of " << keys << ", "
                  << linesWith(log, "answered nothing") << " lines blaming the target\n";
        EXPECT_EQ(linesWith(log, "answered nothing"), 0u) << log;
        EXPECT_EQ(countersOf(source->addr()).full - fullBefore, c.fullCopies) << log;
        EXPECT_EQ(markerKeys(log), keys) << log;
        if (c.fault == Fault::Stall) {
            EXPECT_GE(linesWith(log, "sent no snapshot byte for"), 1u) << log;
        }
    }
}

// Each line about a snapshot or a new full copy names what happened.
TEST(QuorelSnapshotCopyMessages, SayWhatHappened) {
    const std::string snapshot = Rdb().header(9).u8(0).str("key").str("value").finish();
    struct Case {
        const char* name;
        std::string answer;  // to SYNC
        std::string says;
        std::string saysNot;
    } cases[] = {
        {"a length no snapshot has", "$4611686018427387904\r\n",
         "announces 4611686018427387904 bytes, more than any server holds: no snapshot length",
         "TB"},
        {"a snapshot that ends before its content does", "$15\r\n" + snapshot,
         "the snapshot ends early: its announced 15 bytes end before its content does",
         "runs past"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto target = startServer();
        ASSERT_TRUE(target);
        RespPeer source(sourceSending(c.answer));
        Tool tool(source.addr(), target->addr());
        EXPECT_EQ(tool.proc->waitExit(30s), 1) << tool.proc->log();
        const std::string log = tool.proc->log();
        EXPECT_GE(linesWith(log, c.says), 1u) << log;
        EXPECT_EQ(linesWith(log, c.saysNot), 0u) << log;
        // The same every time: three tries, then the line the tool ends with says why.
        EXPECT_NE(log.find("failed 3 full copies in a row the same way"), std::string::npos) << log;
    }

    // A target back empty after a restart: the full copy is for that, not for an unfinished
    // snapshot of the source's.
    auto source = startServer();
    auto target = startServer();
    ASSERT_TRUE(source && target);
    RespClient(source->addr()).call({"SET", "k", "v"});
    Tool tool(source->addr(), target->addr(), kPsync);
    ASSERT_TRUE(tool.proc->waitFor("sync rdb done", 1, 30s)) << tool.proc->log();
    target->stop();
    std::string why;
    ASSERT_TRUE(target->restart(&why)) << why;
    ASSERT_TRUE(tool.proc->waitFor("full resync from", 1, 60s)) << tool.proc->log();
    const std::string log = tool.proc->log();
    EXPECT_EQ(linesWith(log, "FULL RESYNC: source " + source->addr() +
                                 ": the target holds no finished copy"),
              1u)
        << log;
    EXPECT_EQ(linesWith(log, "had not finished its snapshot"), 0u) << log;
}
