#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fd.h"

// A TCP proxy on a free loopback port in front of one upstream address, for injecting network
// faults between a program under test and a server: cut every connection, stall them (nothing
// forwarded, connections kept open), trickle a few bytes at a time, and resume. Every wait
// inside is bounded, so stopping it never hangs.
class FaultProxy {
  public:
    // nullptr on failure, with the reason in *why.
    static std::unique_ptr<FaultProxy> start(const std::string& upstream, std::string* why);
    ~FaultProxy();
    FaultProxy(const FaultProxy&) = delete;
    FaultProxy& operator=(const FaultProxy&) = delete;

    int port() const { return port_; }
    std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

    // Closes every open connection on both sides; later connections are served again.
    void cut();
    // Stops forwarding in both directions; the connections stay open.
    void stall();
    // Forwards at most bytes per period in each direction.
    void trickle(size_t bytes, std::chrono::milliseconds period);
    // Back to forwarding at full speed.
    void resume();
    // While refusing, new connections are closed at once, as if nothing listened.
    void refuse(bool on) { refusing_ = on; }
    // How many connections have been accepted so far.
    int accepted() const { return accepted_; }

  private:
    FaultProxy() = default;
    void acceptLoop();
    void forward(Fd client, unsigned generation);

    enum class Mode { Pass, Stall, Trickle };
    Fd listener_;
    int port_ = 0;
    std::string upstream_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> refusing_{false};
    std::atomic<unsigned> generation_{0};  // a connection older than this one is cut
    std::atomic<Mode> mode_{Mode::Pass};
    std::atomic<size_t> trickleBytes_{1};
    std::atomic<int> tricklePeriodMs_{10};
    std::atomic<int> accepted_{0};
    std::mutex mu_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};
