#include "status/stats.h"

#include <cstdio>
#include <optional>

#include "escape.h"

void Stats::setNames(std::string source, std::string target) {
    source_ = std::move(source);
    target_ = std::move(target);
}

void Stats::setLastError(std::string msg) {
    std::lock_guard lock(mu_);
    lastError_ = std::move(msg);
}

std::string Stats::lastError() const {
    std::lock_guard lock(mu_);
    return lastError_;
}

void Stats::setSourceAddr(std::string addr) {
    std::lock_guard lock(mu_);
    sourceAddr_ = std::move(addr);
}

std::string Stats::sourceAddr() const {
    std::lock_guard lock(mu_);
    return sourceAddr_;
}

const char* phaseName(Phase p) {
    switch (p) {
        case Phase::Connecting:
            return "connecting";
        case Phase::FullCopy:
            return "full_copy";
        case Phase::Incremental:
            return "incremental";
    }
    return "unknown";
}

std::string Stats::toJson() const {
    auto num = [](auto v) { return std::to_string(v); };
    int64_t total = snapshotTotal.load();
    std::string node = sourceAddr();
    std::string j = "{";
    j += "\"source\":" + jsonString(printable(source_));
    j += ",\"source_node\":" + jsonString(printable(node.empty() ? source_ : node));
    j += ",\"target\":" + jsonString(printable(target_));
    j += ",\"phase\":" + jsonString(phaseName(phase.load()));
    j += ",\"snapshot_bytes_read\":" + num(snapshotRead.load());
    j += ",\"snapshot_bytes_total\":" + (total < 0 ? std::string("null") : num(total));
    appendProgress(j);
    j += ",\"keys_restored\":" + num(keysRestored.load());
    j += ",\"keys_skipped\":" + num(keysSkipped.load());
    j += ",\"keys_failed\":" + num(keysFailed.load());
    j += ",\"commands_applied\":" + num(commandsApplied.load());
    j += ",\"commands_skipped\":" + num(commandsSkipped.load());
    j += ",\"commands_skipped_applied\":" + num(commandsAlreadyApplied.load());
    j += ",\"commands_failed\":" + num(commandsFailed.load());
    j += ",\"repl_offset\":" + num(replOffset.load());
    appendLag(j);
    j += sourceFaults.jsonMembers();
    j += targetFaults.jsonMembers();
    j += ",\"payloads_adapted\":" + num(payloadsAdapted.load());
    j += ",\"keys_rebuilt\":" + num(keysRebuilt.load());
    j += ",\"hash_field_ttls_dropped\":" + num(hashFieldTtlsDropped.load());
    j += ",\"hash_fields_expired\":" + num(hashFieldsExpired.load());
    topology.appendJson(j);
    j += ",\"last_error\":" + jsonString(lastError());
    j += "}\n";
    return j;
}

void Stats::appendLag(std::string& j) const {
    auto known = [&](const char* name, int64_t v) {
        j += ",\"";
        j += name;
        j += "\":";
        j += v < 0 ? std::string("null") : std::to_string(v);
    };
    known("source_offset", sourceOffset.load());
    known("lag_bytes", lagBytes.load());
    const double secs = lagSeconds.load();
    char buf[32] = "null";
    if (secs >= 0) std::snprintf(buf, sizeof buf, "%.3f", secs);
    j += ",\"lag_seconds\":";
    j += buf;
}

void Stats::appendProgress(std::string& j) const {
    auto known = [&](const char* name, int64_t v) {
        j += ",\"";
        j += name;
        j += "\":";
        j += v < 0 ? std::string("null") : std::to_string(v);
    };
    auto fraction = [&](const char* name, std::optional<double> v, const char* format) {
        char buf[32] = "null";
        if (v) std::snprintf(buf, sizeof buf, format, *v);
        j += ",\"";
        j += name;
        j += "\":";
        j += buf;
    };
    const CopyProgress p = copyProgress(*this);
    fraction("full_copy_done", p.done, "%.4f");
    fraction("full_copy_seconds_left", p.secondsLeft, "%.1f");
    known("source_keys", horizon.sourceKeys.load());
    known("source_memory_bytes", horizon.sourceMemory.load());
}

std::string SourceFaultCounters::jsonMembers() const {
    return ",\"source_reconnects\":" + std::to_string(reconnects.load()) +
           ",\"source_continuations\":" + std::to_string(continuations.load()) +
           ",\"source_full_resyncs\":" + std::to_string(fullResyncs.load());
}

std::string TargetFaultCounters::jsonMembers() const {
    return ",\"target_reconnects\":" + std::to_string(reconnects.load()) +
           ",\"checkpoint_resumes\":" + std::to_string(checkpointResumes.load());
}

std::string humanBytes(double n) {
    static const char* units[] = {"B", "KB", "MB", "GB", "TB"};
    int u = 0;
    while (n >= 1024 && u < 4) {
        n /= 1024;
        ++u;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", n, units[u]);
    return buf;
}

void TopologyStats::appendJson(std::string& j) const {
    auto field = [&](const char* name, const std::atomic<uint64_t>& v) {
        j += ",\"";
        j += name;
        j += "\":" + std::to_string(v.load());
    };
    field("target_moved", moved);
    field("target_ask", ask);
    field("target_tryagain", tryagain);
    field("target_masters_lost", mastersLost);
    field("target_commands_resent", commandsResent);
    field("commands_refused_cross_slot", commandsRefused);
    field("transactions_split", transactionsSplit);
}
