/*
 * Works out how far a full copy is and how long it may still take. CopyHorizon::begin() must run
 * as the copy starts, since it records the key count and time the later figures are measured from.
 * copyProgress() then takes the share from the announced snapshot length, or from estimatedShare()
 * without one, and extrapolates the time; progressText() words the result.
 */
#include "status/copy_horizon.h"

#include <algorithm>
#include <cstdio>

#include "status/stats.h"

namespace {

using Clock = std::chrono::steady_clock;

// Below this share the rate says too little about the rest.
constexpr double kLeastShareForTime = 0.005;
// An estimate not taken from the snapshot's own length never claims the copy is over.
constexpr double kMostEstimatedShare = 0.99;

int64_t steadyMs(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

uint64_t snapshotKeys(const Stats& s) {
    return s.keysRestored.load() + s.keysSkipped.load() + s.keysFailed.load();
}

std::optional<double> estimatedShare(const Stats& s) {
    std::optional<double> share;
    const int64_t keys = s.horizon.sourceKeys.load();
    if (keys > 0) {
        // Keys counted before this copy are taken off: 500 now and 200 before make 300. The
        // std::min keeps the unsigned subtraction from wrapping.
        const uint64_t seen =
            snapshotKeys(s) - std::min(snapshotKeys(s), s.horizon.keysBefore.load());
        share = static_cast<double>(seen) / static_cast<double>(keys);
    }
    const int64_t memory = s.horizon.sourceMemory.load();
    if (memory > 0) {
        const double bytes =
            static_cast<double>(s.snapshotRead.load()) / static_cast<double>(memory);
        share = std::max(share.value_or(0), bytes);
    }
    if (share) share = std::min(*share, kMostEstimatedShare);
    return share;
}

}  // namespace

void CopyHorizon::begin(const Stats& stats) {
    keysBefore = snapshotKeys(stats);
    startedMs = steadyMs(Clock::now());
}

CopyProgress copyProgress(const Stats& s, Clock::time_point now) {
    CopyProgress p;
    const Phase phase = s.phase.load();
    if (phase == Phase::Incremental) return {1.0, 0.0, s.snapshotTotal.load() >= 0};
    if (phase != Phase::FullCopy) return p;
    const int64_t total = s.snapshotTotal.load();
    // A length of zero also goes to the estimate, which avoids dividing by it.
    if (total > 0) {
        p.bySnapshotLength = true;
        p.done =
            std::min(1.0, static_cast<double>(s.snapshotRead.load()) / static_cast<double>(total));
    } else {
        p.done = estimatedShare(s);
    }
    const int64_t started = s.horizon.startedMs.load();
    // A negative start means begin() has not run, so there is no elapsed time to go by.
    if (p.done && *p.done >= kLeastShareForTime && started >= 0) {
        const double elapsed = static_cast<double>(steadyMs(now) - started) / 1000.0;
        // Assumes the rate so far holds: 30 s for a share of 0.25 leaves 30 * 0.75 / 0.25 = 90 s.
        p.secondsLeft = std::max(0.0, elapsed * (1 - *p.done) / *p.done);
    }
    return p;
}

std::string progressText(const CopyProgress& p) {
    if (!p.done) return "";
    char buf[96];
    if (p.secondsLeft)
        std::snprintf(buf, sizeof buf, "%.0f%% done, about %.0f s left", *p.done * 100,
                      *p.secondsLeft);
    else
        std::snprintf(buf, sizeof buf, "%.0f%% done", *p.done * 100);
    return buf;
}
