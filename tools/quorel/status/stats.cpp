/*
 * Keeps the run's shared figures and puts them into text: the JSON status document, readable byte
 * sizes and the log lines that declare a difference between source and target. toJson builds the
 * document by hand from figures loaded one by one, handing groups of members to helpers. The last
 * error and the source's address are guarded by mu_. The declare functions count first, then ask
 * mayName whether the key may still be logged.
 */
#include "status/stats.h"

#include <cstdio>
#include <optional>

#include "escape.h"
#include "log.h"

// Takes no lock, and toJson reads both names without one, so this must be done before other
// threads use the object.
void Stats::setNames(std::string source, std::string target) {
    source_ = std::move(source);
    target_ = std::move(target);
}

void Stats::setLastError(std::string msg) {
    std::lock_guard lock(mu_);
    lastError_ = std::move(msg);
}

// Returns a copy made under the lock, since a reference could be read while setLastError replaces
// the text.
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

// The first member has no comma before it and each later piece, helpers' text included, brings its
// own, so a new member can go anywhere after the first.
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
    j += ",\"commands_rewritten\":" + num(commandsRewritten.load());
    j += ",\"commands_unsupported\":" + num(commandsUnsupported.load());
    j += ",\"repl_offset\":" + num(replOffset.load());
    appendLag(j);
    j += sourceFaults.jsonMembers();
    j += targetFaults.jsonMembers();
    j += ",\"payloads_adapted\":" + num(payloadsAdapted.load());
    j += ",\"keys_rebuilt\":" + num(keysRebuilt.load());
    j += ",\"hash_field_ttls_dropped\":" + num(hashFieldTtlsDropped.load());
    j += ",\"hash_fields_expired\":" + num(hashFieldsExpired.load());
    j += ",\"keys_type_unsupported\":" + num(keysTypeUnsupported.load());
    topology.appendJson(j);
    j += ",\"last_error\":" + jsonString(lastError());
    j += "}\n";
    return j;
}

// A negative figure means unknown and becomes null: -1 gives null, 0 gives 0. source_offset can be
// known while both lag members are null, as outside the incremental phase.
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
    // Worked out once, so the share done and the time left come from the same reading.
    const CopyProgress p = copyProgress(*this);
    fraction("full_copy_done", p.done, "%.4f");
    fraction("full_copy_seconds_left", p.secondsLeft, "%.1f");
    known("source_keys", horizon.sourceKeys.load());
    known("source_memory_bytes", horizon.sourceMemory.load());
}

std::string SourceFaultCounters::jsonMembers() const {
    return ",\"source_reconnects\":" + std::to_string(reconnects.load()) +
           ",\"source_continuations\":" + std::to_string(continuations.load()) +
           ",\"source_full_resyncs\":" + std::to_string(fullResyncs.load()) +
           ",\"source_full_copies_failed\":" + std::to_string(fullCopiesFailed.load()) +
           ",\"divergences\":" + std::to_string(divergences.load());
}

std::string TargetFaultCounters::jsonMembers() const {
    return ",\"target_reconnects\":" + std::to_string(reconnects.load()) +
           ",\"checkpoint_resumes\":" + std::to_string(checkpointResumes.load());
}

// Divides by 1024 until n is below it or the unit is TB, which keeps u inside units. 1536 gives
// 1.5 KB and 1023 gives 1023 B. The unit is chosen before rounding, so 1048575 gives 1024.0 KB,
// not 1.0 MB.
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
    field("source_moves_waited", movesWaited);
    // This member is in milliseconds as counted; the metrics give the same figure in seconds.
    field("source_moves_wait_ms", movesWaitMs);
    field("source_moves_given_up", movesGivenUp);
}

namespace {

// True while lines of this kind may still name their key; the first one past says so.
bool mayName(Stats& stats, DeclaredKind kind, const char* counter) {
    // fetch_add gives each caller a number of its own, so just one thread gets the limit plus one
    // and writes the notice. With a limit of 3, calls 1 to 3 may name their key, call 4 writes the
    // notice and later calls only count.
    uint64_t n = stats.declaredNamed[static_cast<int>(kind)].fetch_add(1) + 1;
    if (n == kDeclaredNamed + 1) {
        logf("difference declared: more than %llu of this kind; further ones are only counted (%s)",
             static_cast<unsigned long long>(kDeclaredNamed), counter);
    }
    return n <= kDeclaredNamed;
}

std::string quoted(std::string_view key) {
    std::string q = "\"";
    q.append(printable(key)).push_back('"');
    return q;
}

}  // namespace

// The counter grows by fields, but the limit on log lines counts calls: a key losing 5 expiries
// adds 5 and uses one line. Counting comes before the limit is checked, so the total goes on
// growing once the lines stop.
void declareFieldTtlsDropped(Stats& stats, std::string_view key, uint64_t fields,
                             std::string_view how) {
    stats.hashFieldTtlsDropped.fetch_add(fields, std::memory_order_relaxed);
    if (!mayName(stats, DeclaredKind::FieldTtls, "hash_field_ttls_dropped")) return;
    logf(
        "difference declared: key %s keeps %llu hash field%s without expiry (%s): the target has "
        "no field expiry",
        quoted(key).c_str(), static_cast<unsigned long long>(fields), fields == 1 ? "" : "s",
        printable(how).c_str());
}

// Has a DeclaredKind of its own, so many values of a lacking type do not use up the log lines of
// the other kinds.
void declareTypeLacking(Stats& stats, std::string_view key, std::string_view type) {
    stats.keysTypeUnsupported.fetch_add(1, std::memory_order_relaxed);
    if (!mayName(stats, DeclaredKind::Type, "keys_type_unsupported")) return;
    logf("difference declared: key %s is a %s, a type the target lacks: not copied",
         quoted(key).c_str(), printable(type).c_str());
}

void declareCommandLacking(Stats& stats, std::string_view command, std::string_view key) {
    stats.commandsUnsupported.fetch_add(1, std::memory_order_relaxed);
    if (!mayName(stats, DeclaredKind::Command, "commands_unsupported")) return;
    // The temporaries from quoted and printable live until the logf call ends, so their c_str
    // pointers hold during it and must not be kept beyond it.
    logf("difference declared: key %s: %s not applied, a command the target lacks",
         quoted(key).c_str(), printable(command).c_str());
}
