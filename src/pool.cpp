#include "pool.h"

pool::pool(int64_t size) : capacity_(size > 0 ? size : 1) {}

void pool::Add(int64_t delta) {
    std::unique_lock<std::mutex> lock(mu_);
    for (int64_t i = 0; i < delta; ++i) {
        queueCv_.wait(lock, [&] { return queued_ < capacity_; });
        ++queued_;
        queueCv_.notify_all();
    }
    for (int64_t i = 0; i > delta; --i) {
        queueCv_.wait(lock, [&] { return queued_ > 0; });
        --queued_;
        queueCv_.notify_all();
    }
    wg_ += delta;
    // Slots are only ever given back after being taken, so the counter stays at or above zero.
    if (wg_ <= 0) wgCv_.notify_all();
}

void pool::Done() {
    Add(-1);
}

void pool::Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    wgCv_.wait(lock, [&] { return wg_ <= 0; });
}
