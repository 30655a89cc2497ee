/*
 * Replaces the global operator new and delete so that, while a watch is alive, allocations and
 * frees through them update file-level atomic counters of live bytes, peak and largest request.
 * The constructor resets the counters before it turns counting on.
 */
#include "support/alloc_watch.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> gOn{false};
std::atomic<int64_t> gLive{0};
std::atomic<int64_t> gPeak{0};
std::atomic<size_t> gLargest{0};

void noteAlloc(void* p, size_t n) {
    int64_t live = gLive.fetch_add(static_cast<int64_t>(malloc_usable_size(p))) +
                   static_cast<int64_t>(malloc_usable_size(p));
    for (int64_t peak = gPeak.load(); live > peak && !gPeak.compare_exchange_weak(peak, live);) {
    }
    for (size_t big = gLargest.load(); n > big && !gLargest.compare_exchange_weak(big, n);) {
    }
}

}  // namespace

AllocWatch::AllocWatch() {
    // Freeing a block from before the watch takes gLive below zero, so it must be signed.
    gLive = gPeak = 0;
    gLargest = 0;
    gOn = true;
}

AllocWatch::~AllocWatch() {
    gOn = false;
}

int64_t AllocWatch::peakBytes() const {
    return gPeak.load();
}

size_t AllocWatch::largestBytes() const {
    return gLargest.load();
}

void* operator new(size_t n) {
    // malloc(0) may return null, which would look like exhaustion.
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    if (gOn.load(std::memory_order_relaxed)) noteAlloc(p, n);
    return p;
}

void operator delete(void* p) noexcept {
    if (p && gOn.load(std::memory_order_relaxed))
        gLive.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)));
    std::free(p);
}

void operator delete(void* p, size_t) noexcept {
    operator delete(p);
}
