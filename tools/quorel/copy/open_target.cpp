#include "copy/open_target.h"

#include <algorithm>

#include "escape.h"
#include "log.h"
#include "snapshot/rdb_format.h"
#include "target/cluster/cluster_target.h"
#include "target/find_checkpoint.h"
#include "target/standalone_target.h"

namespace {

Result<std::unique_ptr<TargetWriter>> openWriter(const SyncOptions& o, Stats& stats,
                                                 const std::string& runId,
                                                 const std::vector<bool>& shardSlots,
                                                 const std::string& source) {
    ClusterTarget::Options c{o.target,           targetAccess(o), source,      runId,
                             o.targetTimeoutSec, o.retryForMs,    !o.filterdb, shardSlots};
    auto cluster = ClusterTarget::open(c, stats);
    if (!cluster.ok()) return {nullptr, cluster.err};
    if (cluster.value) return {std::move(cluster.value), {}};
    auto s = StandaloneTarget::open({o.target, targetAccess(o), source, runId, o.targetTimeoutSec},
                                    stats);
    if (!s.ok()) return {nullptr, s.err};
    return {std::move(s.value), {}};
}

// The operator's word stands in for a release we could not read or do not know.
TargetTerms termsOf(const SyncOptions& o, const Result<TargetFormat>& format) {
    TargetTerms t;
    t.format = format.value;
    t.version = t.format.rdbVersion > 0 ? t.format.rdbVersion : o.toversion;
    t.holdPayloads = t.version == 0;
    if (!format.ok()) {
        logVerbatim("the target's release is unknown (" + format.err.msg +
                    "): payloads go as the source wrote them");
    }
    if (t.format.rdbVersion > 0) {
        logf("target %s: %s %s, snapshot format %d", printable(o.target).c_str(),
             t.format.engine.c_str(), printable(t.format.release).c_str(), t.format.rdbVersion);
    }
    if (format.ok() && t.format.rdbVersion == 0 && o.toversion == 0) {
        logf(
            "target %s: its release is unknown; payloads go as the source wrote them and any "
            "it refuses as unknown are rebuilt as commands",
            o.target.c_str());
    }
    if (t.format.rdbVersion == 0 && o.toversion > 0) {
        logf("target %s: taking its snapshot format version as %d (--toversion)", o.target.c_str(),
             o.toversion);
    }
    if (o.fromversion > 0 && t.version > 0 && !formatReads(t.version, o.fromversion)) {
        logf(
            "the target's snapshot format (%d) does not hold the source's (%d): values of types "
            "the target lacks are rewritten or rebuilt as commands",
            t.version, o.fromversion);
    }
    // RESTORE's payload argument holds the value and a footer of ten bytes.
    t.bigKeyBytes = o.bigkeysize > 0
                        ? o.bigkeysize
                        : t.format.maxBulkBytes - std::min<uint64_t>(t.format.maxBulkBytes, 64);
    t.bigKeyBytes = std::min(t.bigKeyBytes, KeyCopy::kMaxHeldValue);
    return t;
}

}  // namespace

Result<OpenedTarget> openTarget(const SyncOptions& o, Stats& stats, const std::string& runId,
                                const std::vector<bool>& shardSlots) {
    // Asked on a connection of its own, closed before the copying one opens.
    auto format = readTargetFormat(o.target, targetAccess(o), o.targetTimeoutSec);
    // A target silent for --target-timeout ends the tool now, not after the next connections.
    if (!format.ok() && format.err.kind == ErrorKind::Timeout) return {{}, format.err};
    // The checkpoint is found by the source it belongs to, however --from is spelled.
    const std::string source = checkpointSourceName(
        {o.from, sourceAccess(o), o.target, targetAccess(o), o.targetTimeoutSec, shardSlots});
    auto w = openWriter(o, stats, runId, shardSlots, source);
    if (!w.ok()) return {{}, w.err};
    return {{std::move(w.value), termsOf(o, format)}, {}};
}
