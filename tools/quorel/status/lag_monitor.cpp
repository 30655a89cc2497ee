/*
 * Polls the source's replication offset on a background thread and turns it into lag figures in
 * Stats. Each round, update gets the offset through askOffset, records it as a sample, compares it
 * with what the target has acknowledged and stores the result; maybeLog then decides whether a log
 * line is due. A failed question stores -1 in the figures and the loop goes on. Between rounds run
 * waits on its stop token, so the destructor need not sit out the poll interval.
 */
#include "status/lag_monitor.h"

#include <condition_variable>
#include <mutex>

#include "log.h"
#include "numbers.h"
#include "wire/slot_map.h"

LagMonitor::LagMonitor(Options opts, Stats& stats)
    : opts_(std::move(opts)), stats_(stats), thread_([this](std::stop_token st) { run(st); }) {}

LagMonitor::~LagMonitor() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
}

void LagMonitor::run(std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    for (;;) {
        update();
        std::unique_lock lock(mu);
        // The predicate is always false, so the wait gives false both on time-out and on a stop
        // request; the check after it is what ends the loop.
        if (cv.wait_for(lock, stop, opts_.poll, [] { return false; })) return;
        if (stop.stop_requested()) return;
    }
}

Result<int64_t> LagMonitor::askOffset() {
    // After a failover the shard's offset is asked of the master that took it over.
    std::string addr = stats_.sourceAddr();
    if (addr.empty()) addr = opts_.addr;
    if (conn_.valid() && addr != connAddr_) conn_ = RespConn{};
    if (!conn_.valid()) {
        connAddr_ = addr;
        auto c = RespConn::open(addr, "source", {opts_.access, 2000, opts_.ioTimeoutSec});
        if (!c.ok()) return {0, c.err};
        conn_ = std::move(c.value);
    }
    auto r = conn_.call({"INFO", "replication"});
    if (!r.ok()) return {0, r.err};
    std::string_view field = infoField(r.value.str, "master_repl_offset");
    if (field.empty())
        return {0, Error{conn_.name() + ": INFO replication has no master_repl_offset"}};
    auto n = parseInt(field, 0, INT64_MAX);
    if (!n.ok()) return {0, Error{conn_.name() + ": master_repl_offset: " + n.err.msg}};
    return n;
}

// The target's end of the lag is read after the source's: a command the tool reads meanwhile
// can only make the figure smaller, never negative.
void LagMonitor::update() {
    auto offset = askOffset();
    const auto now = LagClock::now();
    std::optional<LagFigures> lag;
    if (!offset.ok()) {
        // Asked again on a fresh connection next time; the reason goes in the periodic line.
        conn_ = RespConn{};
        unknownWhy_ = offset.err.msg;
        stats_.sourceOffset = -1;
    } else {
        // Samples are added in every phase, so there is a history to measure seconds against when
        // the incremental phase begins.
        samples_.add(now, offset.value);
        stats_.sourceOffset = offset.value;
        if (stats_.phase.load() == Phase::Incremental) {
            const int64_t read = stats_.replOffset.load();
            lag = samples_.lag(stats_.acks.acknowledged(read), now);
        }
    }
    stats_.lagBytes = lag ? lag->bytes : -1;
    stats_.lagSeconds = lag ? lag->seconds : -1.0;
    maybeLog(now, lag);
}

void LagMonitor::maybeLog(LagClock::time_point now, const std::optional<LagFigures>& lag) {
    const LagMark mark{stats_.commandsApplied.load(), lag};
    if (stats_.phase.load() != Phase::Incremental) {
        following_ = false;
        return;
    }
    // A round that finds following_ false only takes a mark and writes no line: there is no
    // earlier mark of this phase to compare with, and seconds goes unused.
    if (!following_ || now - lastLine_ >= opts_.logEvery) {
        const double seconds = std::chrono::duration<double>(now - lastLine_).count();
        if (following_) {
            if (auto line = lagLine(lastMark_, mark, seconds, unknownWhy_)) logVerbatim(*line);
        }
        following_ = true;
        lastMark_ = mark;
        lastLine_ = now;
    }
}
