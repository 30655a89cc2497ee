#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "status/lag_figures.h"
#include "status/stats.h"
#include "wire/resp_conn.h"

// Asks the source for its replication offset on a connection of its own and keeps the lag
// figures in Stats up to date; in the incremental phase it also writes the periodic lag line.
// A source that cannot be asked leaves the figures unknown until it can again: the monitor
// never ends the copy.
class LagMonitor {
  public:
    struct Options {
        std::string addr;
        PeerAccess access;
        std::chrono::milliseconds poll{1000};
        std::chrono::milliseconds logEvery{60000};
        int ioTimeoutSec = 5;
    };

    // Starts the thread.
    LagMonitor(Options opts, Stats& stats);
    // Stops and joins it.
    ~LagMonitor();
    LagMonitor(const LagMonitor&) = delete;
    LagMonitor& operator=(const LagMonitor&) = delete;

  private:
    void run(std::stop_token stop);
    // One question to the source: its offset, or why there is none.
    Result<int64_t> askOffset();
    void update();
    void maybeLog(LagClock::time_point now, const std::optional<LagFigures>& lag);

    Options opts_;
    Stats& stats_;
    RespConn conn_;
    std::string connAddr_;  // whom conn_ asks
    LagSamples samples_;
    std::string unknownWhy_ = "no answer from the source yet";
    LagMark lastMark_;
    LagClock::time_point lastLine_;
    bool following_ = false;  // in the incremental phase since the last line's mark was taken
    std::jthread thread_;     // last: it starts once everything it uses is in place
};
