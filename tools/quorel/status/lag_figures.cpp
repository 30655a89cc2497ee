/*
 * Measures how far the target is behind the source, in bytes and in time. StreamAcks holds the
 * start offsets of commands sent but not yet answered, which gives the offset acknowledged so far.
 * LagSamples remembers when the source stood at which offset, and lag() looks the acknowledged
 * offset up there. lagLine() turns two such readings into a log line.
 */
#include "status/lag_figures.h"

#include <algorithm>
#include <cstdio>

#include "escape.h"
#include "status/stats.h"

void StreamAcks::sent(int64_t start) {
    std::lock_guard lock(mu_);
    // Commands go out in stream order, so the new one belongs at the end.
    ++open_.try_emplace(open_.end(), start, 0)->second;
}

void StreamAcks::answered(int64_t start) {
    std::lock_guard lock(mu_);
    auto it = open_.find(start);
    if (it == open_.end()) return;  // sent before the last clear()
    if (--it->second == 0) open_.erase(it);
}

int64_t StreamAcks::acknowledged(int64_t read) const {
    std::lock_guard lock(mu_);
    if (open_.empty()) return read;
    // The lowest open start is the bound: with 100 and 250 open and 400 read the result is 100,
    // and once 100 is answered it is 250.
    return std::min(read, open_.begin()->first);
}

void StreamAcks::clear() {
    std::lock_guard lock(mu_);
    open_.clear();
}

void LagSamples::add(LagClock::time_point at, int64_t offset) {
    if (!samples_.empty()) {
        if (offset == samples_.back().offset) return;  // the first time it stood there counts
        // An offset that goes back belongs to another run of the stream; keeping the old samples
        // would break the rising order lag() searches by.
        if (offset < samples_.back().offset) samples_.clear();
    }
    if (samples_.size() == capacity_) samples_.pop_front();
    samples_.push_back({at, offset});
}

std::optional<int64_t> LagSamples::latest() const {
    if (samples_.empty()) return std::nullopt;
    return samples_.back().offset;
}

std::optional<LagFigures> LagSamples::lag(int64_t acked, LagClock::time_point now) const {
    if (samples_.empty()) return std::nullopt;
    LagFigures f;
    if (acked >= samples_.back().offset) return f;
    f.bytes = samples_.back().offset - acked;
    // Offsets only grow along the ring: the first one past acked by binary search.
    auto past = std::upper_bound(samples_.begin(), samples_.end(), acked,
                                 [](int64_t a, const Sample& s) { return a < s.offset; });
    // With samples 100 at 0 s, 200 at 5 s and 300 at 9 s, acked 150 at 10 s finds 200: 150 bytes
    // and 5 s behind. If the oldest sample is already past acked, the source may have passed it
    // earlier, so the time is a lower bound.
    f.atLeast = past == samples_.begin();
    f.seconds = std::max(0.0, std::chrono::duration<double>(now - past->at).count());
    return f;
}

std::optional<std::string> lagLine(const LagMark& before, const LagMark& now, double seconds,
                                   const std::string& unknownWhy) {
    // Only the bytes are compared, so a lag that merely grows older prints no new line.
    const bool sameLag = before.lag.has_value() == now.lag.has_value() &&
                         (!now.lag || before.lag->bytes == now.lag->bytes);
    if (now.commands == before.commands && sameLag) return std::nullopt;
    std::string line = "lag: ";
    if (now.lag) {
        char buf[160];
        std::snprintf(buf, sizeof buf, "%lld bytes (%s), %s%.1f s behind the source",
                      static_cast<long long>(now.lag->bytes),
                      humanBytes(static_cast<double>(now.lag->bytes)).c_str(),
                      now.lag->atLeast ? "at least " : "", now.lag->seconds);
        line += buf;
    } else {
        line += "unknown (";
        line += printable(unknownWhy);
        line += ")";
    }
    // A counter that went down gives 0 instead of wrapping round.
    const uint64_t applied = now.commands >= before.commands ? now.commands - before.commands : 0;
    char rate[96];
    std::snprintf(rate, sizeof rate, "; %.1f commands/s applied over the last %.0f s",
                  seconds > 0 ? static_cast<double>(applied) / seconds : 0.0, seconds);
    line += rate;
    return line;
}
