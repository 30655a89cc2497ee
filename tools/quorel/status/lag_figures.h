#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

// The stream commands the target has not answered yet, by the source offset each began at.
// Whatever began before the lowest of them the target holds: that is the lag's other end.
// Answers of a cluster target's masters come in any order, so a sorted map, not a queue.
class StreamAcks {
  public:
    // A command that began at start went to the target; a transaction's MULTI is one too, held
    // until its EXEC has gone, since its commands are applied only then.
    void sent(int64_t start);
    // The target answered (applied or refused) the command that began at start.
    void answered(int64_t start);
    // The offset the target holds the stream up to, where read is how far the tool had read
    // the stream, taken before this call: nothing past it can have been sent.
    int64_t acknowledged(int64_t read) const;
    // Forgets every command: a new snapshot replaced what they did.
    void clear();

  private:
    mutable std::mutex mu_;
    std::map<int64_t, uint32_t> open_;  // start offset -> unanswered commands beginning there
};

using LagClock = std::chrono::steady_clock;

struct LagFigures {
    int64_t bytes = 0;     // the source's offset past what the target holds; never negative
    double seconds = 0;    // how long ago the source stood where the target is now
    bool atLeast = false;  // the target is behind every sample kept: seconds is a lower bound
};

// The source's replication offset as polled over time: a bounded ring of the first time each
// new offset was seen, oldest first.
class LagSamples {
  public:
    explicit LagSamples(size_t capacity = 3600) : capacity_(capacity < 1 ? 1 : capacity) {}

    // The source stood at offset at `at`. An offset below the last one belongs to another
    // history (a source restarted or replaced): the samples start over.
    void add(LagClock::time_point at, int64_t offset);
    std::optional<int64_t> latest() const;
    // The lag at now of a target that holds the stream up to acked; nothing before a sample.
    // Seconds count from the first sample past acked: the source passed acked between that
    // sample and the one before, so the figure errs short by at most one poll interval. A
    // target behind the oldest sample gets that sample's age, flagged as a lower bound.
    std::optional<LagFigures> lag(int64_t acked, LagClock::time_point now) const;
    size_t size() const { return samples_.size(); }

  private:
    struct Sample {
        LagClock::time_point at;
        int64_t offset;
    };
    size_t capacity_;
    std::deque<Sample> samples_;
};

// What the periodic lag line compares: the commands applied so far and the lag at its time.
struct LagMark {
    uint64_t commands = 0;
    std::optional<LagFigures> lag;  // none while the source's offset is unknown
};

// The periodic line of the incremental phase: the lag and the command rate over the
// seconds since the last line; nothing when no command was applied and the lag's bytes stayed
// as they were. unknownWhy (outside text, escaped here) says why the lag is unknown.
std::optional<std::string> lagLine(const LagMark& before, const LagMark& now, double seconds,
                                   const std::string& unknownWhy);
