#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "fd.h"

// Holds the status port's new connections until each has sent a whole request head, all on
// one thread, so that a slow or silent client costs a descriptor for a bounded time and never
// a thread that answers others. A connection past its time, or past the head's size, is
// closed; past the cap, the oldest waiting one is closed for the new one.
class RequestGate {
  public:
    // A connection whose request head has come whole: its socket and the bytes read so far.
    struct Ready {
        Fd sock;
        std::string head;
    };
    struct Limits {
        size_t maxConnections = 256;  // held at once, waiting or being answered
        std::chrono::milliseconds headTime{2000};
        size_t maxHeadBytes = 8192;
    };

    // ready runs on the gate's thread for each connection whose head has come; it must not
    // block. release() hands its place back once the connection is answered.
    RequestGate(Limits limits, std::function<void(Ready)> ready);
    ~RequestGate();
    RequestGate(const RequestGate&) = delete;
    RequestGate& operator=(const RequestGate&) = delete;

    // Takes a new connection; from any thread.
    void admit(Fd sock);
    // A connection handed to ready is closed: its place is free again.
    void release();
    // Connections held now, waiting or being answered.
    size_t held() const;

    // The cap for a process allowed openFiles descriptors: well below it.
    static size_t capFor(size_t openFiles);

  private:
    struct Waiting {
        Fd sock;
        std::string head;
        std::chrono::steady_clock::time_point until;
    };
    enum class Outcome { Waits, Handed, Closed };
    void run();
    [[nodiscard]] bool intake();
    int pollTimeoutMs() const;
    // Reads what w's client sent: its head whole is handed on, a closed or broken connection
    // or a head past the size is closed.
    Outcome take(Waiting& w);
    void wake();

    Limits limits_;
    std::function<void(Ready)> ready_;
    Fd wakeRead_, wakeWrite_;
    mutable std::mutex mu_;
    std::deque<Fd> incoming_;
    size_t held_ = 0;
    bool stopping_ = false;
    std::deque<Waiting> waiting_;  // the gate thread's own, oldest first
    std::thread thread_;
};
