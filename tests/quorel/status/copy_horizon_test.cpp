/*
 * Checks the estimate of how far a full copy has come and how long it still needs, then its
 * wording. Each table row fills a fresh Stats, lets begin take the starting key count, moves the
 * counter on and asks copyProgress for its figures. The start is put 10 s before the moment asked
 * about, so the expected time left is 10 * (1 - done) / done.
 */
#include "status/copy_horizon.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "status/stats.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t msOf(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

// The share done from the snapshot's length where the source announced it, else the larger of
// the keys' and the bytes' share against what the source held when the copy began; the time
// left at the rate so far.
TEST(QuorelCopyHorizon, ShareDoneAndTimeLeft) {
    struct Case {
        const char* name;
        Phase phase;
        // Here -1 means the source gave no such figure.
        int64_t total, keys, memory;
        // Only keys restored since begin count: 600 now against 500 before is 100 of 1000, a share
        // of 0.1.
        uint64_t read, restored, before;
        // A share past the source's count is held at 0.99: 150 of 100 keys leaves 10 * 0.01 / 0.99
        // s.
        std::optional<double> done, left;
        bool byLength;
    } cases[] = {
        {"announced length", Phase::FullCopy, 1000, -1, -1, 250, 0, 0, 0.25, 30.0, true},
        {"length beats keys", Phase::FullCopy, 1000, 10, -1, 500, 9, 0, 0.5, 10.0, true},
        {"diskless, by keys", Phase::FullCopy, -1, 1000, -1, 50, 100, 0, 0.1, 90.0, false},
        {"diskless, bytes ahead", Phase::FullCopy, -1, 1000, 1000000, 500000, 100, 0, 0.5, 10.0,
         false},
        {"keys of an earlier copy", Phase::FullCopy, -1, 1000, -1, 0, 600, 500, 0.1, 90.0, false},
        {"more keys than at start", Phase::FullCopy, -1, 100, -1, 0, 150, 0, 0.99, 10.0 / 99,
         false},
        {"too early for a time", Phase::FullCopy, -1, 100000, -1, 0, 100, 0, 0.001, std::nullopt,
         false},
        {"nothing to tell by", Phase::FullCopy, -1, -1, -1, 5000, 10, 0, std::nullopt, std::nullopt,
         false},
        {"connecting", Phase::Connecting, -1, 1000, 100, 0, 0, 0, std::nullopt, std::nullopt,
         false},
        {"incremental", Phase::Incremental, -1, 1000, 100, 0, 0, 0, 1.0, 0.0, false},
    };
    const Clock::time_point now = Clock::now();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stats s;
        s.phase = c.phase;
        s.snapshotTotal = c.total;
        s.snapshotRead = c.read;
        s.horizon.sourceKeys = c.keys;
        s.horizon.sourceMemory = c.memory;
        s.keysRestored = c.before;
        s.horizon.begin(s);
        s.keysRestored = c.restored;
        // Set after begin, so the 10 s hold whatever start begin itself records.
        s.horizon.startedMs = msOf(now - std::chrono::seconds(10));
        CopyProgress p = copyProgress(s, now);
        ASSERT_EQ(p.done.has_value(), c.done.has_value());
        if (c.done) {
            EXPECT_NEAR(*p.done, *c.done, 1e-9);
        }
        ASSERT_EQ(p.secondsLeft.has_value(), c.left.has_value());
        if (c.left) {
            EXPECT_NEAR(*p.secondsLeft, *c.left, 1e-6);
        }
        // The other phases' byLength is not compared.
        if (c.phase == Phase::FullCopy) {
            EXPECT_EQ(p.bySnapshotLength, c.byLength);
        }
    }
}

TEST(QuorelCopyHorizon, Text) {
    EXPECT_EQ(progressText({0.354, 24.4, true}), "35% done, about 24 s left");
    EXPECT_EQ(progressText({0.001, std::nullopt, false}), "0% done");
    EXPECT_EQ(progressText({}), "");
}
