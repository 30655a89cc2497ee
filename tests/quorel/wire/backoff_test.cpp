/*
 * Checks that successive waits double from the first bound and then stay at the second: 800 gives
 * 1000.
 */
#include "wire/backoff.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

using namespace std::chrono_literals;

TEST(QuorelBackoff, DoublesUpToItsCap) {
    Backoff b(100ms, 1000ms);
    std::vector<long> got;
    for (int i = 0; i < 6; ++i) got.push_back(static_cast<long>(b.next().count()));
    EXPECT_EQ(got, (std::vector<long>{100, 200, 400, 800, 1000, 1000}));
}
