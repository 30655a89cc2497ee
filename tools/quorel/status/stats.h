#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "status/copy_horizon.h"
#include "status/lag_figures.h"

enum class Phase { Connecting, FullCopy, Incremental };

// The kinds of difference the tool declares (declareFieldTtlsDropped and the others, below).
enum class DeclaredKind { FieldTtls, Type, Command };
constexpr int kDeclaredKinds = 3;

// What a cluster target's changing topology cost: redirects followed, masters lost, commands
// sent again, and the commands a cluster cannot take.
struct TopologyStats {
    std::atomic<uint64_t> moved{0};              // MOVED replies followed
    std::atomic<uint64_t> ask{0};                // ASK replies followed
    std::atomic<uint64_t> tryagain{0};           // TRYAGAIN and other "in flux" replies retried
    std::atomic<uint64_t> mastersLost{0};        // target master connections lost
    std::atomic<uint64_t> commandsResent{0};     // commands (or transactions) sent again
    std::atomic<uint64_t> commandsRefused{0};    // cross-slot commands a cluster cannot take
    std::atomic<uint64_t> transactionsSplit{0};  // source transactions applied per master
    // Writes of a slot the source moved between its masters that waited for the copy of the
    // giving shard, how long in all, and waits given up.
    std::atomic<uint64_t> movesWaited{0};
    std::atomic<uint64_t> movesWaitMs{0};
    std::atomic<uint64_t> movesGivenUp{0};

    // Appends the counters as fields of the /stats object.
    void appendJson(std::string& j) const;
};

// Source faults the copy rode out, each also one log line.
struct SourceFaultCounters {
    std::atomic<uint64_t> reconnects{0};
    std::atomic<uint64_t> continuations{0};     // the source went on from the tool's offset
    std::atomic<uint64_t> fullResyncs{0};       // the source could not: its snapshot again
    std::atomic<uint64_t> fullCopiesFailed{0};  // a snapshot that did not arrive whole
    // Source commands whose effect on the databases copied the target cannot be given
    // (a SWAPDB with one side outside them): the operator must act on each.
    std::atomic<uint64_t> divergences{0};

    // The counters as JSON members, with a leading comma.
    std::string jsonMembers() const;
};

// Target faults the copy rode out, each also one log line.
struct TargetFaultCounters {
    std::atomic<uint64_t> reconnects{0};         // a standalone target connected again
    std::atomic<uint64_t> checkpointResumes{0};  // a new run went on from the checkpoint

    // The counters as JSON members, with a leading comma.
    std::string jsonMembers() const;
};

// Counters of one sync run, shared by the copying threads and the status server.
struct Stats {
    std::atomic<Phase> phase{Phase::Connecting};
    std::atomic<uint64_t> snapshotRead{0};
    std::atomic<int64_t> snapshotTotal{-1};  // -1 while unknown (diskless transfer)
    std::atomic<uint64_t> keysRestored{0};
    std::atomic<uint64_t> keysSkipped{0};
    std::atomic<uint64_t> keysFailed{0};
    std::atomic<uint64_t> commandsApplied{0};
    std::atomic<uint64_t> commandsSkipped{0};
    // Commands not sent because the target's checkpoints show it holds them already.
    std::atomic<uint64_t> commandsAlreadyApplied{0};
    std::atomic<uint64_t> commandsFailed{0};
    // Commands of the stream sent as other commands the target has, with the same effect.
    std::atomic<uint64_t> commandsRewritten{0};
    // Commands the target lacks, with no such rewrite: not sent (counted in commandsFailed too).
    std::atomic<uint64_t> commandsUnsupported{0};
    std::atomic<int64_t> replOffset{0};
    // The lag: stream commands the target has not answered, the source's offset as last polled
    // and the figures from both; -1 while unknown (before the incremental phase, or while the
    // source cannot be asked).
    StreamAcks acks;
    std::atomic<int64_t> sourceOffset{-1};
    std::atomic<int64_t> lagBytes{-1};
    std::atomic<double> lagSeconds{-1};
    TopologyStats topology;
    SourceFaultCounters sourceFaults;
    TargetFaultCounters targetFaults;

    // Values rewritten for a target that reads an older snapshot format.
    std::atomic<uint64_t> payloadsAdapted{0};
    std::atomic<uint64_t> keysRebuilt{0};           // too large for RESTORE: rebuilt as commands
    std::atomic<uint64_t> hashFieldTtlsDropped{0};  // the target has no field expiry
    std::atomic<uint64_t> hashFieldsExpired{0};     // left out: already expired
    // Values of a type the target lacks (a vector set): not copied, counted failed too.
    std::atomic<uint64_t> keysTypeUnsupported{0};
    // Declared differences named in the log so far, per kind.
    std::atomic<uint64_t> declaredNamed[kDeclaredKinds] = {};
    // What the full copy's share done and time left are told by.
    CopyHorizon horizon;

    // The copy's source (its --from, the shard's name) and target, which /stats and /metrics
    // name; set once before the status server starts.
    void setNames(std::string source, std::string target);
    const std::string& source() const { return source_; }
    const std::string& target() const { return target_; }
    void setLastError(std::string msg);
    std::string lastError() const;
    // The node the shard is copied from now: --from, or the master that took over its slots.
    void setSourceAddr(std::string addr);
    std::string sourceAddr() const;
    // The /stats document.
    std::string toJson() const;

  private:
    void appendLag(std::string& j) const;
    void appendProgress(std::string& j) const;

    std::string source_, target_;

    mutable std::mutex mu_;
    std::string lastError_;
    std::string sourceAddr_;
};

const char* phaseName(Phase p);
// "12.3 MB" and the like, for progress lines.
std::string humanBytes(double n);

// The differences the tool declares because the target cannot hold what the source has: each
// is counted in /stats and named in a line starting "difference declared: key ...", up to
// kDeclaredNamed lines of each kind; past that they are only counted, which one line says.
constexpr uint64_t kDeclaredNamed = 1000;

// fields of a hash went without their expiry (hash_field_ttls_dropped); how says by what, a
// snapshot value or a command of the stream.
void declareFieldTtlsDropped(Stats& stats, std::string_view key, uint64_t fields,
                             std::string_view how);
// A value of a type the target lacks was not copied (keys_type_unsupported).
void declareTypeLacking(Stats& stats, std::string_view key, std::string_view type);
// A command of the stream the target lacks, with no rewrite into commands it has, was not
// applied (commands_unsupported); key is its first key, empty for none.
void declareCommandLacking(Stats& stats, std::string_view command, std::string_view key);
