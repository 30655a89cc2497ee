#pragma once

#include <cstddef>
#include <cstdint>

// Measures heap use while it lives: the test binary's operator new and delete report to it.
// For tests that show memory stays bounded, or that a corrupt count allocates nothing for it.
// One at a time; allocations of other threads count too, so use it where none run.
class AllocWatch {
  public:
    AllocWatch();
    ~AllocWatch();
    AllocWatch(const AllocWatch&) = delete;
    AllocWatch& operator=(const AllocWatch&) = delete;

    // The most bytes held at once since construction, beyond what was held before.
    int64_t peakBytes() const;
    // The largest single allocation since construction.
    size_t largestBytes() const;
};
