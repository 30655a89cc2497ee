/*
 * Gauges the source's size and turns the shared counters in Stats into log text about a full copy.
 * CopySession has the size read before the replication link opens, so the waiting thread started
 * around the handshake can already quote it. The progress line later reads the same horizon
 * fields, where a negative number means unknown and is left out or shown as 0.
 */
#include "copy/copy_progress.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "escape.h"
#include "log.h"
#include "numbers.h"
#include "text.h"
#include "wire/resp_conn.h"
#include "wire/slot_map.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kFirstWaitLine = std::chrono::seconds(2);
constexpr auto kWaitLineEvery = std::chrono::seconds(10);

// The keys of every "dbN:keys=K,expires=…" line; -1 when no line could be read.
int64_t keyspaceKeys(std::string_view info) {
    int64_t total = -1;
    for (const std::string& line : splitAll(info, '\n')) {
        if (line.rfind("db", 0) != 0) continue;
        const size_t at = line.find(":keys=");
        if (at == std::string::npos) continue;
        const size_t end = line.find(',', at);
        // The 6 is the length of ":keys=". For "db0:keys=12,expires=3", at is 3 and end is 11, so
        // two characters from index 9 give 12. With no comma, end is npos and substr stops at the
        // line's end.
        auto n = parseInt64(std::string_view(line).substr(at + 6, end - at - 6));
        // The first count lifts total from -1 to 0 before adding; otherwise the sum would be one
        // short.
        if (n.ok()) total = std::max<int64_t>(total, 0) + n.value;
    }
    return total;
}

int64_t infoNumber(std::string_view info, std::string_view name) {
    auto n = parseInt64(infoField(info, name));
    return n.ok() ? n.value : -1;
}

}  // namespace

void readSourceSize(const std::string& addr, const PeerAccess& access, Stats& stats) {
    auto c = RespConn::open(addr, "source", {access, 2000, 5});
    if (!c.ok()) return;
    if (auto keys = c.value.call({"INFO", "keyspace"}); keys.ok()) {
        const int64_t n = keyspaceKeys(keys.value.str);
        // A source without a keyspace line holds no key.
        stats.horizon.sourceKeys = n < 0 ? 0 : n;
    }
    if (auto mem = c.value.call({"INFO", "memory"}); mem.ok()) {
        int64_t bytes = infoNumber(mem.value.str, "used_memory_dataset");
        // A dataset field that does not parse comes back as -1 and leads to the total instead; if
        // that fails too, -1 is stored as unknown.
        if (bytes < 0) bytes = infoNumber(mem.value.str, "used_memory");
        stats.horizon.sourceMemory = bytes;
    }
}

// thread_ is the last member declared, so source_ and stats_ are ready before run starts and
// outlive its join.
SnapshotWait::SnapshotWait(std::string source, const Stats& stats)
    : source_(std::move(source)), stats_(stats), thread_([this](std::stop_token st) { run(st); }) {}

void SnapshotWait::run(std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    const auto began = Clock::now();
    auto next = began + kFirstWaitLine;
    for (;;) {
        {
            std::unique_lock lock(mu);
            // The predicate is constantly false, so a timeout and a stop both return false;
            // stop_requested tells them apart. A stop wakes the wait at once, so destruction need
            // not sit out the interval.
            if (cv.wait_until(lock, stop, next, [] { return false; }) || stop.stop_requested())
                return;
        }
        // Counted from the previous deadline, not from now, so lines fall due at 2, 12 and 22 s
        // without drift.
        next += kWaitLineEvery;
        const auto secs =
            std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began).count();
        const int64_t keys = stats_.horizon.sourceKeys.load();
        const int64_t memory = stats_.horizon.sourceMemory.load();
        std::string size;
        if (keys >= 0) size = "; it holds " + std::to_string(keys) + " keys";
        if (keys >= 0 && memory >= 0) size += ", " + humanBytes(static_cast<double>(memory));
        logf(
            "source %s: waiting %lld s for it to start the snapshot (it forks and writes it "
            "first, or waits its repl-diskless-sync-delay)%s",
            printable(source_).c_str(), static_cast<long long>(secs), size.c_str());
    }
}

std::string progressLine(const Stats& stats, double seconds) {
    const uint64_t read = stats.snapshotRead.load();
    const int64_t total = stats.snapshotTotal.load();
    std::string line = "full sync: " + humanBytes(static_cast<double>(read));
    if (total >= 0) line += " of " + humanBytes(static_cast<double>(total));
    // The rate is the average since the copy began, and 0 when no time has passed, which avoids
    // dividing by zero.
    line += " read, " + std::to_string(stats.keysRestored.load()) + " keys restored, " +
            std::to_string(stats.keysSkipped.load()) + " skipped, " +
            std::to_string(stats.keysFailed.load()) + " failed, " +
            humanBytes(seconds > 0 ? static_cast<double>(read) / seconds : 0) + "/s";
    const CopyProgress p = copyProgress(stats);
    if (!p.done) return line;
    line += "; " + progressText(p);
    // An estimate not based on the snapshot's length names the source figures beside it.
    if (!p.bySnapshotLength) {
        const int64_t keys = stats.horizon.sourceKeys.load();
        line += " (by the source's " + std::to_string(keys < 0 ? 0 : keys) + " keys";
        const int64_t memory = stats.horizon.sourceMemory.load();
        if (memory >= 0) line += " and " + humanBytes(static_cast<double>(memory)) + " in memory";
        line += ")";
    }
    return line;
}
