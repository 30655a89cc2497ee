#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

// Counting limiter: at most N slots held at once, and a wait for all to come back.
class pool {
  public:
    // Capacity is size, or 1 when size is 0 or less.
    explicit pool(int64_t size);

    // delta > 0 takes slots, waiting while full; delta < 0 gives slots back, waiting while
    // none are held; then the wait counter moves by delta.
    void Add(int64_t delta);
    // Gives one slot back (waiting while none is held), then counts one down.
    void Done();
    // Returns once the wait counter is zero.
    void Wait();

    int64_t capacity() const { return capacity_; }

  private:
    const int64_t capacity_;
    std::mutex mu_;
    std::condition_variable queueCv_;
    int64_t queued_ = 0;
    std::condition_variable wgCv_;
    int64_t wg_ = 0;
};
