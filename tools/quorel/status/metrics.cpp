/*
 * Renders the run's counters and gauges as Prometheus text. renderMetrics writes the phase samples
 * first, then walks the kMetrics table, whose rows each carry a function that reads one figure
 * from Stats. A row whose function gives no value keeps its HELP and TYPE lines but has no sample,
 * which is how an unknown figure differs from zero. The figures are loaded one by one, so values
 * in one document may be from slightly different moments.
 */
#include "status/metrics.h"

#include <charconv>
#include <optional>

#include "escape.h"

namespace {

// One sample's value; no value leaves the family without a sample (a figure not known yet).
using Getter = std::optional<double> (*)(const Stats&);

// A row of the table. The views point at string literals and the getters are lambdas without
// captures, which convert to plain function pointers, so the whole table can be constexpr.
struct Metric {
    std::string_view name;
    std::string_view type;  // "counter" (name ends in _total) or "gauge"
    std::string_view help;
    Getter value;
};

// Counters of the run in the order a reader follows a copy; a new one is one line here.
constexpr Metric kMetrics[] = {
    {"quorel_snapshot_read_bytes_total", "counter", "Snapshot bytes read from the source.",
     [](const Stats& s) -> std::optional<double> { return s.snapshotRead.load(); }},
    {"quorel_snapshot_size_bytes", "gauge",
     "Snapshot size the source announced; absent while unknown.",
     [](const Stats& s) -> std::optional<double> {
         // Loaded once, so the test and the value returned agree even if another thread stores a
         // new size in between. Negative stands for unknown: -1 gives no sample, while 0 is a
         // known size and is written as 0.
         int64_t total = s.snapshotTotal.load();
         if (total < 0) return std::nullopt;
         return static_cast<double>(total);
     }},
    {"quorel_full_copy_done_ratio", "gauge",
     "Share of the full copy done (by the snapshot's length, else the source's keys and memory "
     "at its start); 1 once incremental; absent while unknown.",
     [](const Stats& s) -> std::optional<double> { return copyProgress(s).done; }},
    {"quorel_full_copy_seconds_left", "gauge",
     "Seconds the full copy still takes at its rate so far; absent while unknown.",
     [](const Stats& s) -> std::optional<double> { return copyProgress(s).secondsLeft; }},
    {"quorel_source_keys", "gauge",
     "Keys the source held when the full copy began; absent while unknown.",
     [](const Stats& s) -> std::optional<double> {
         int64_t v = s.horizon.sourceKeys.load();
         if (v < 0) return std::nullopt;
         return static_cast<double>(v);
     }},
    {"quorel_source_memory_bytes", "gauge",
     "Memory the source's data took when the full copy began; absent while unknown.",
     [](const Stats& s) -> std::optional<double> {
         int64_t v = s.horizon.sourceMemory.load();
         if (v < 0) return std::nullopt;
         return static_cast<double>(v);
     }},
    {"quorel_keys_restored_total", "counter", "Snapshot keys the target accepted.",
     [](const Stats& s) -> std::optional<double> { return s.keysRestored.load(); }},
    {"quorel_keys_skipped_total", "counter",
     "Snapshot keys not sent: filtered out, or for a database the target lacks.",
     [](const Stats& s) -> std::optional<double> { return s.keysSkipped.load(); }},
    {"quorel_keys_failed_total", "counter", "Snapshot keys the target refused.",
     [](const Stats& s) -> std::optional<double> { return s.keysFailed.load(); }},
    {"quorel_commands_applied_total", "counter",
     "Commands of the source's stream the target accepted.",
     [](const Stats& s) -> std::optional<double> { return s.commandsApplied.load(); }},
    {"quorel_commands_skipped_total", "counter",
     "Commands of the source's stream not sent: filtered out or not forwarded.",
     [](const Stats& s) -> std::optional<double> { return s.commandsSkipped.load(); }},
    {"quorel_commands_skipped_applied_total", "counter",
     "Commands of the source's stream not sent: the target's checkpoints show it holds them.",
     [](const Stats& s) -> std::optional<double> { return s.commandsAlreadyApplied.load(); }},
    {"quorel_commands_failed_total", "counter",
     "Commands of the source's stream the target refused.",
     [](const Stats& s) -> std::optional<double> { return s.commandsFailed.load(); }},
    {"quorel_commands_rewritten_total", "counter",
     "Commands of the source's stream sent as other commands the target has, to the same effect.",
     [](const Stats& s) -> std::optional<double> { return s.commandsRewritten.load(); }},
    {"quorel_commands_unsupported_total", "counter",
     "Commands of the source's stream the target lacks, with no rewrite: not applied.",
     [](const Stats& s) -> std::optional<double> { return s.commandsUnsupported.load(); }},
    {"quorel_replication_offset_bytes", "gauge",
     "Replication offset the tool has reached in the source's stream.",
     [](const Stats& s) -> std::optional<double> {
         // There is no unknown state here, so the sample is present in every phase. The cast to
         // double is exact up to 2^53 (9007199254740992); larger offsets may be rounded.
         return static_cast<double>(s.replOffset.load());
     }},
    {"quorel_source_offset_bytes", "gauge",
     "Replication offset the source reported when last asked; absent while unknown.",
     [](const Stats& s) -> std::optional<double> {
         // LagMonitor stores -1 here when the source does not answer, so the gauge disappears at a
         // failed poll and returns with the next good one instead of showing an old offset.
         int64_t v = s.sourceOffset.load();
         if (v < 0) return std::nullopt;
         return static_cast<double>(v);
     }},
    {"quorel_lag_bytes", "gauge",
     "Source offset minus the offset the target has acknowledged; absent outside the incremental "
     "phase or while the source cannot be asked.",
     [](const Stats& s) -> std::optional<double> {
         // Zero means the target has caught up with the last offset polled, and is written; -1,
         // stored outside the incremental phase or after a failed question, is not. With the
         // source at 5000 and the target holding 4800 the sample is 200.
         int64_t v = s.lagBytes.load();
         if (v < 0) return std::nullopt;
         return static_cast<double>(v);
     }},
    {"quorel_lag_seconds", "gauge",
     "How long ago the source stood at the offset the target has acknowledged; absent when "
     "quorel_lag_bytes is.",
     [](const Stats& s) -> std::optional<double> {
         double v = s.lagSeconds.load();
         if (v < 0) return std::nullopt;
         return v;
     }},
    {"quorel_source_reconnects_total", "counter",
     "Times the tool connected to the source again after losing it.",
     [](const Stats& s) -> std::optional<double> { return s.sourceFaults.reconnects.load(); }},
    {"quorel_source_continuations_total", "counter",
     "Times the source went on from the tool's offset after a loss.",
     [](const Stats& s) -> std::optional<double> { return s.sourceFaults.continuations.load(); }},
    {"quorel_source_full_resyncs_total", "counter",
     "Times the source could not go on and its snapshot was copied again.",
     [](const Stats& s) -> std::optional<double> { return s.sourceFaults.fullResyncs.load(); }},
    {"quorel_source_full_copies_failed_total", "counter",
     "Full copies whose snapshot did not arrive whole.",
     [](const Stats& s) -> std::optional<double> {
         return s.sourceFaults.fullCopiesFailed.load();
     }},
    {"quorel_divergences_total", "counter",
     "Source commands whose effect on the databases copied the target cannot be given.",
     [](const Stats& s) -> std::optional<double> { return s.sourceFaults.divergences.load(); }},
    {"quorel_target_reconnects_total", "counter",
     "Times the tool connected to a standalone target again after losing it.",
     [](const Stats& s) -> std::optional<double> { return s.targetFaults.reconnects.load(); }},
    {"quorel_checkpoint_resumes_total", "counter",
     "Times a run went on from the checkpoint on the target instead of a full copy.",
     [](const Stats& s) -> std::optional<double> {
         return s.targetFaults.checkpointResumes.load();
     }},
    {"quorel_payloads_adapted_total", "counter",
     "Values rewritten for a target that reads an older snapshot format.",
     [](const Stats& s) -> std::optional<double> { return s.payloadsAdapted.load(); }},
    {"quorel_target_moved_total", "counter", "MOVED replies from a cluster target, followed.",
     [](const Stats& s) -> std::optional<double> { return s.topology.moved.load(); }},
    {"quorel_target_ask_total", "counter", "ASK replies from a cluster target, followed.",
     [](const Stats& s) -> std::optional<double> { return s.topology.ask.load(); }},
    {"quorel_target_tryagain_total", "counter", "TRYAGAIN and other in-flux replies, retried.",
     [](const Stats& s) -> std::optional<double> { return s.topology.tryagain.load(); }},
    {"quorel_target_masters_lost_total", "counter", "Target master connections lost.",
     [](const Stats& s) -> std::optional<double> { return s.topology.mastersLost.load(); }},
    {"quorel_target_commands_resent_total", "counter",
     "Commands sent to the target again after a redirect or a lost master.",
     [](const Stats& s) -> std::optional<double> { return s.topology.commandsResent.load(); }},
    {"quorel_commands_refused_cross_slot_total", "counter",
     "Commands whose keys span slots of a cluster target, not applied.",
     [](const Stats& s) -> std::optional<double> { return s.topology.commandsRefused.load(); }},
    {"quorel_transactions_split_total", "counter",
     "Source transactions applied as one transaction per slot.",
     [](const Stats& s) -> std::optional<double> { return s.topology.transactionsSplit.load(); }},
    {"quorel_source_moves_waited_total", "counter",
     "Writes of a slot moved between source masters that waited for the giving shard's copy.",
     [](const Stats& s) -> std::optional<double> { return s.topology.movesWaited.load(); }},
    {"quorel_source_moves_wait_seconds_total", "counter", "Time those writes waited.",
     [](const Stats& s) -> std::optional<double> {
         // The cast comes before the division, so the fraction is kept: 1500 ms gives 1.5, where
         // integer division would give 1.
         return static_cast<double>(s.topology.movesWaitMs.load()) / 1000.0;
     }},
    {"quorel_source_moves_given_up_total", "counter",
     "Waits for a giving shard's copy given up: that copy made no progress.",
     [](const Stats& s) -> std::optional<double> { return s.topology.movesGivenUp.load(); }},
    {"quorel_keys_rebuilt_total", "counter",
     "Snapshot keys too large for one RESTORE, rebuilt as commands.",
     [](const Stats& s) -> std::optional<double> { return s.keysRebuilt.load(); }},
    {"quorel_hash_field_ttls_dropped_total", "counter",
     "Hash fields copied without their expiry: the target has none.",
     [](const Stats& s) -> std::optional<double> { return s.hashFieldTtlsDropped.load(); }},
    {"quorel_hash_fields_expired_total", "counter",
     "Hash fields left out of a rewritten value: their expiry had passed.",
     [](const Stats& s) -> std::optional<double> { return s.hashFieldsExpired.load(); }},
    {"quorel_keys_type_unsupported_total", "counter",
     "Snapshot or stream values of a type the target lacks: not copied.",
     [](const Stats& s) -> std::optional<double> { return s.keysTypeUnsupported.load(); }},
};

// The phases that get a sample. A phase added to the enum needs an entry here and a case in
// phaseName; without the entry, no quorel_phase sample would be 1 while the run is in it.
constexpr Phase kPhases[] = {Phase::Connecting, Phase::FullCopy, Phase::Incremental};

// Writes v in the shortest form that reads back as the same double, whatever the locale. That can
// be scientific: 1000000 becomes 1e+06, which the text format accepts. The longest such form is 24
// characters, so the buffer suffices and the error code is not looked at.
std::string number(double v) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// Writes the two comment lines that come before a family's samples. help goes in as it stands, so
// a table entry must hold no line feed or backslash: a line feed would end the comment and the
// rest would be read as a sample.
void appendHeader(std::string& out, std::string_view name, std::string_view type,
                  std::string_view help) {
    out.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

}  // namespace

// Goes through printable first and escapes for the format second. The other way round, printable
// would double the backslash just put before a quote, and the quote would then end the label value
// early. A backslash in v comes out as four: printable makes two, and this loop doubles each.
std::string labelValue(std::string_view v) {
    std::string out;
    for (char c : printable(v)) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out;
}

std::string renderMetrics(const Stats& stats, std::string_view shard) {
    // Built once and shared by every sample, so all of them carry the same shard and target. The
    // braces are left out, since the phase samples add a third label after these two.
    const std::string label =
        "shard=\"" + labelValue(shard) + "\",target=\"" + labelValue(stats.target()) + "\"";
    std::string out;
    // One sample per phase, 1 for the current one: a query can select the phase by label.
    appendHeader(out, "quorel_phase", "gauge",
                 "1 for the phase the copy is in (connecting, full_copy, incremental), else 0.");
    // Read once before the loop, so all the samples are judged against the same phase. Reading it
    // for each one could show two phases at 1, or none, if the run moved on meanwhile.
    const Phase now = stats.phase.load();
    // Every phase is written each time, so one that has ended drops to 0 rather than going stale.
    // During the full copy the values are 0, 1 and 0, in the order of kPhases.
    for (Phase p : kPhases) {
        out.append("quorel_phase{").append(label).append(",phase=\"").append(phaseName(p));
        out.append("\"} ").append(p == now ? "1" : "0").append("\n");
    }
    for (const Metric& m : kMetrics) {
        appendHeader(out, m.name, m.type, m.help);
        // Tests whether there is a value, not whether it is nonzero: a counter at 0 is written, so
        // its first increase can be seen.
        if (auto v = m.value(stats)) {
            out.append(m.name).append("{").append(label).append("} ").append(number(*v));
            out.append("\n");
        }
    }
    return out;
}
