#pragma once

#include <algorithm>
#include <chrono>

// Waits between attempts to reach a peer again: doubling from first up to max.
class Backoff {
  public:
    Backoff(std::chrono::milliseconds first, std::chrono::milliseconds max)
        : max_(max), next_(first) {}
    std::chrono::milliseconds next() {
        auto now = next_;
        next_ = std::min(max_, next_ * 2);
        return now;
    }

  private:
    std::chrono::milliseconds max_, next_;
};
