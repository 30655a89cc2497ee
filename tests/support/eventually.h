#pragma once

#include <chrono>
#include <thread>

// Polls cond() every step until it holds or limit has passed; returns the last cond().
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = std::chrono::seconds(30),
                std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return cond();
        std::this_thread::sleep_for(step);
    }
    return true;
}
