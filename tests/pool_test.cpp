#include "pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A call made on a thread of its own, so the test can see whether it is still blocked.
// Shares ownership of the pool so a call that never returns cannot outlive it.
class Pending {
  public:
    template <class F>
    Pending(std::shared_ptr<pool> p, F call) : pool_(std::move(p)) {
        std::thread([p = pool_, call, done = done_] {
            call(*p);
            done->store(true);
        }).detach();
    }

    bool returned() const { return done_->load(); }

    // Generous: only a call that is truly stuck takes this long.
    bool returnsWithin(std::chrono::milliseconds limit = 10s) const {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!returned()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    // Still blocked after a pause long enough for an unblocked call to have finished.
    bool stillBlocked() const {
        std::this_thread::sleep_for(100ms);
        return !returned();
    }

  private:
    std::shared_ptr<pool> pool_;
    std::shared_ptr<std::atomic<bool>> done_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace

TEST(Pool, CapacityFromSize) {
    struct {
        int64_t size, capacity;
    } cases[] = {{0, 1}, {-1, 1}, {-100, 1}, {1, 1}, {3, 3}, {500, 500}};
    for (const auto& c : cases) EXPECT_EQ(pool(c.size).capacity(), c.capacity) << c.size;
}

TEST(Pool, WaitOnFreshPoolReturns) {
    auto p = std::make_shared<pool>(2);
    p->Add(0);
    EXPECT_TRUE(Pending(p, [](pool& q) { q.Wait(); }).returnsWithin());
}

TEST(Pool, FullPoolBlocksUntilDone) {
    for (int64_t cap : {1, 2}) {
        SCOPED_TRACE(cap);
        auto p = std::make_shared<pool>(cap);
        for (int64_t i = 0; i < cap; ++i) p->Add(1);

        Pending extra(p, [](pool& q) { q.Add(1); });
        EXPECT_TRUE(extra.stillBlocked());
        p->Done();
        EXPECT_TRUE(extra.returnsWithin());

        // Started only now: between that Done and the blocked Add the counter touched zero.
        Pending waiter(p, [](pool& q) { q.Wait(); });
        EXPECT_TRUE(waiter.stillBlocked());

        for (int64_t i = 0; i < cap; ++i) p->Done();
        EXPECT_TRUE(waiter.returnsWithin());
    }
}

TEST(Pool, NegativeAddGivesSlotsBack) {
    auto p = std::make_shared<pool>(2);
    p->Add(1);
    p->Add(1);
    p->Add(-2);
    EXPECT_TRUE(Pending(p, [](pool& q) { q.Wait(); }).returnsWithin());

    // Both slots are free again: two more fit without waiting, a third does not.
    EXPECT_TRUE(Pending(p, [](pool& q) { q.Add(2); }).returnsWithin());
    Pending third(p, [](pool& q) { q.Add(1); });
    EXPECT_TRUE(third.stillBlocked());
    p->Done();
    EXPECT_TRUE(third.returnsWithin());
}

TEST(Pool, DoneWaitsForASlotToBeHeld) {
    auto p = std::make_shared<pool>(1);
    Pending done(p, [](pool& q) { q.Done(); });
    EXPECT_TRUE(done.stillBlocked());
    p->Add(1);
    EXPECT_TRUE(done.returnsWithin());
    EXPECT_TRUE(Pending(p, [](pool& q) { q.Wait(); }).returnsWithin());
}

// Many threads taking and giving back slots never hold more than the capacity at once.
TEST(Pool, BoundHoldsUnderContention) {
    constexpr int64_t kCap = 3;
    constexpr int kThreads = 8, kRounds = 500;
    pool p(kCap);
    std::atomic<int64_t> held{0}, most{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                p.Add(1);
                int64_t now = held.fetch_add(1) + 1;
                int64_t prev = most.load();
                while (now > prev && !most.compare_exchange_weak(prev, now)) {
                }
                std::this_thread::sleep_for(20us);  // widens the window in which holders overlap
                held.fetch_sub(1);
                p.Done();
            }
        });
    }
    for (auto& th : threads) th.join();
    p.Wait();
    EXPECT_LE(most.load(), kCap);
    EXPECT_GE(most.load(), 1);
}
