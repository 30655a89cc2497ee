#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fd.h"

// A scripted RESP server for tests, on a free loopback port: it takes one client at a time,
// hands it each whole command and writes back what the handler answers.
class RespPeer {
  public:
    using Command = std::vector<std::string>;
    struct Answer {
        std::string bytes;   // written back as they stand; empty: no answer
        bool close = false;  // then ends the connection from this side
    };
    // Sees each command with its place on the connection (0 for the first).
    using Handler = std::function<Answer(const Command& cmd, size_t index)>;

    explicit RespPeer(Handler handler);
    ~RespPeer();
    RespPeer(const RespPeer&) = delete;
    RespPeer& operator=(const RespPeer&) = delete;

    // Answers the i-th command with replies[i] after delay, and later ones not at all.
    static Handler script(std::vector<std::string> replies,
                          std::chrono::milliseconds delay = std::chrono::milliseconds(0));

    int port() const { return port_; }
    std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
    // Every command received so far, over all connections, in order.
    std::vector<Command> commands() const;
    // True once a client has closed its connection; waits up to limit for that.
    bool waitClientClosed(std::chrono::milliseconds limit);
    // Ends the current client's connection from this side.
    void closeClient();

  private:
    void serve();
    void serveClient(Fd conn);
    bool wakeRequested();

    Handler handler_;
    int port_ = 0;
    Fd listener_;
    Fd wakeRead_, wakeWrite_;
    mutable std::mutex mu_;
    std::condition_variable changed_;
    std::vector<Command> commands_;
    bool clientClosed_ = false;
    bool closeRequested_ = false;
    bool stopping_ = false;
    std::thread thread_;
};
