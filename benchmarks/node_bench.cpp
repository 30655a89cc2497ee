/*
 * Times building a node tree from a cluster table, checking its slot coverage and listing its
 * addresses by role. clusterTable() makes up the text before the timed loop starts;
 * BuildNodeTreeByLines turns it into a root, and the check and the listing both work on that root.
 * One benchmark runs the whole chain, once for each role, and the other two time the parse and the
 * check alone.
 */
#include "node.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

namespace {

constexpr int kMasters = 1000;
constexpr int kSlots = 16384;

// Eight plus 32 hex digits make 40 characters, which with the terminating NUL fill buf exactly.
// The first eight digits grow with n, so the ids differ; replicas use kMasters + i to stay clear
// of the masters' ids.
std::string nodeId(int n) {
    char buf[41];
    std::snprintf(buf, sizeof buf, "%08x%032x", 0x5eed0000u + static_cast<unsigned>(n),
                  static_cast<unsigned>(n) * 7919u);
    return buf;
}

// 1,000 masters with one replica each; every master serves two ranges taken from opposite
// halves of the slot space, and each replica's line comes before its master's every other time.
std::string clusterTable() {
    const int blocks = 2 * kMasters;
    // Each range ends one below the next block's start, so rounding leaves neither gap nor
    // overlap. Block 1 starts at 16384 / 2000 = 8, so master 0 serves 0-7 and 8192-8199; block
    // 2000 would start at 16384, so the last range ends at 16383.
    auto blockStart = [&](int b) { return static_cast<long>(b) * kSlots / blocks; };
    std::string out;
    for (int i = 0; i < kMasters; ++i) {
        std::string host = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250);
        std::string master = nodeId(i) + " " + host + ":7000@17000,redis-" + std::to_string(i) +
                             ".example master - 0 1700000000000 " + std::to_string(i + 1) +
                             " connected " + std::to_string(blockStart(i)) + "-" +
                             std::to_string(blockStart(i + 1) - 1) + " " +
                             std::to_string(blockStart(i + kMasters)) + "-" +
                             std::to_string(blockStart(i + kMasters + 1) - 1) + "\n";
        std::string replica = nodeId(kMasters + i) + " " + host + ":7001@17001 slave " + nodeId(i) +
                              " 0 1700000000000 " + std::to_string(i + 1) + " connected\n";
        out += (i % 2 == 0) ? master + replica : replica + master;
    }
    return out;
}

void BM_ParseCheckList(benchmark::State& state, const char* role) {
    const std::string table = clusterTable();
    // Checked once outside the timing, so that a table with a hole stops the run instead of giving
    // a figure.
    if (!BuildNodeTreeByLines(table)->CheckSlotRange()) {
        state.SkipWithError("table does not cover every slot");
        return;
    }
    for (auto _ : state) {
        auto root = BuildNodeTreeByLines(table);
        bool full = root->CheckSlotRange();
        ShardList shards = root->ListAddrByOption(role).value;
        benchmark::DoNotOptimize(full);
        benchmark::DoNotOptimize(shards.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(table.size()));
}

void BM_Parse(benchmark::State& state) {
    const std::string table = clusterTable();
    for (auto _ : state) benchmark::DoNotOptimize(BuildNodeTreeByLines(table));
}

void BM_Check(benchmark::State& state) {
    auto root = BuildNodeTreeByLines(clusterTable());
    for (auto _ : state) benchmark::DoNotOptimize(root->CheckSlotRange());
}

}  // namespace

BENCHMARK_CAPTURE(BM_ParseCheckList, master, "master")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ParseCheckList, slave, "slave")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Check)->Unit(benchmark::kMicrosecond);
