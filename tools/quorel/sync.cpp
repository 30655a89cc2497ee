#include "sync.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <thread>
#include <utility>

#include "cluster_target.h"
#include "commands.h"
#include "dump_payload.h"
#include "escape.h"
#include "filter.h"
#include "log.h"
#include "numbers.h"
#include "payload_compat.h"
#include "rdb.h"
#include "rebuild_sink.h"
#include "replica.h"
#include "resp.h"
#include "source_session.h"
#include "sync_contract.h"
#include "target.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A source may count a few bytes past the snapshot's end; more than this is no snapshot of
// ours, and skipping it would swallow the command stream.
constexpr uint64_t kMaxPayloadSlack = 1024;

// A value is held whole, to go as one RESTORE, up to this size at most; a larger one is
// streamed and rebuilt as commands whatever --bigkeysize says, so the tool's memory stays
// bounded and the target is not blocked by one huge RESTORE.
constexpr uint64_t kMaxHeldValue = 16u << 20;

// Payloads kept unanswered for a rebuild should the target refuse them, at most.
constexpr size_t kMaxHeldBytes = 64u << 20;

// The snapshot bytes as the parser asks for them, counted for the status report.
class PayloadSource : public ByteSource {
  public:
    PayloadSource(BufferedReader& r, const PayloadHeader& h, Stats& stats)
        : reader_(r), header_(h), stats_(stats) {}

    Error read(char* buf, size_t n) override {
        if (!header_.endMarked && n > header_.length - read_) {
            return Error{"snapshot runs past its announced length of " +
                         std::to_string(header_.length)};
        }
        if (auto err = reader_.readExact(buf, n)) return err;
        read_ += n;
        stats_.snapshotRead.store(read_, std::memory_order_relaxed);
        return {};
    }
    uint64_t bytesRead() const { return read_; }

  private:
    BufferedReader& reader_;
    const PayloadHeader& header_;
    Stats& stats_;
    uint64_t read_ = 0;
};

class Syncer {
  public:
    Syncer(const SyncOptions& o, Stats& stats)
        : opts_(o), stats_(stats), filter_(o), session_(o, stats) {}
    SyncEnd run();

  private:
    Error copy();
    Error connect();
    Error follow();
    Error useLink(std::unique_ptr<ReplicaLink> next);
    ReplicaConfig replicaConfig() const {
        return {opts_.password, opts_.httpPort, opts_.psync, {}};
    }
    Error fullCopy();
    Error finishPayload(const PayloadSource& src);
    Error followStream();
    Error apply(std::vector<std::string>& argv, int64_t offsetBefore);
    Error selectSource(const std::vector<std::string>& argv);
    Error endTransaction();
    void releaseTransaction();
    Error applyData(std::vector<std::string>& argv);
    bool keysPass(std::vector<std::string>& argv);
    bool targetHasDb(int64_t db);
    bool clusterTakes(int64_t sourceDb);
    Error selectTarget(int64_t db);
    Error rebuildValue(const RdbEntryHeader& h, LargeValue& v);
    bool adaptPayload(std::string& payload, std::string_view key, std::atomic<uint64_t>& skipped,
                      std::atomic<uint64_t>& failed);
    Error restoreKey(RdbEntry& e);
    Error restoreExpired(const RdbEntryHeader& h, LargeValue& v);
    Error sendRestoreCommand(const std::string& key, std::shared_ptr<HeldPayload> held = nullptr);
    RebuildSink::Options rebuildOptions(int64_t expireMs) const;
    RebuildSink::Emit emitFor(const std::string& key);
    Error rebuildPayload(const HeldPayload& h, const std::string& why);
    Error rebuildRefused(bool untilNone);
    void tick(std::stop_token stop);
    void logProgress(double seconds);

    const SyncOptions& opts_;
    Stats& stats_;
    KeyFilter filter_;
    SourceSession session_;
    // Declared before the target, so the target's reply thread, which may wake the link, is
    // gone before the link is.
    std::unique_ptr<ReplicaLink> link_;
    std::unique_ptr<SpillInput> spill_;
    std::unique_ptr<Target> target_;
    std::unique_ptr<ClusterTarget> cluster_;  // instead of target_ for a cluster target
    std::set<int64_t> sourceDbs_;             // source databases seen, for a cluster target
    std::optional<PayloadAdapter> adapter_;
    TargetFormat format_;
    int targetVersion_ = 0;      // the target's snapshot format version, 0 when unknown
    bool holdPayloads_ = false;  // the target's format is unknown: its refusals are rebuilt
    uint64_t bigKeyBytes_ = 0;   // values whose payload passes it are rebuilt as commands
    std::string cmd_;
    std::string stringValue_;  // a plain string value on its way as SET
    int64_t targetDb_ = 0;     // a fresh connection starts in database 0
    int64_t sourceDb_ = 0;
    std::set<int64_t> missingDbs_;  // target databases already reported missing
    StreamStart start_;
    bool inMulti_ = false;
    bool multiSent_ = false;
    int64_t cmdStart_ = -1;           // where the command being applied began in the stream
    std::optional<int64_t> txStart_;  // where the open transaction's MULTI began
    Clock::time_point copyStart_;
    int fullCopies_ = 0;  // begun, finished or not
    bool markerWritten_ = false;
    // The stream position is known and the target holds everything before it: a new link can
    // continue there.
    bool resumable_ = false;
};

SyncEnd Syncer::run() {
    Error err = copy();
    // A lost target cuts the source's stream short on purpose; its reason is the one to report.
    if (target_) {
        if (Error lost = target_->failure()) return {std::move(lost), true};
    }
    return {std::move(err), false};
}

// The target first, so that a bad one is found before the source starts a snapshot for us.
Error Syncer::connect() {
    // Asked on a connection of its own, closed before the copying one opens.
    auto format = readTargetFormat(opts_.target, opts_.auth);
    auto c = ClusterTarget::connect(opts_.target, opts_.auth, opts_.targetTimeoutSec, stats_);
    if (!c.ok()) return c.err;
    cluster_ = std::move(c.value);
    if (!cluster_) {
        auto t = Target::connect(opts_.target, opts_.auth, stats_, opts_.targetTimeoutSec);
        if (!t.ok()) return t.err;
        target_ = std::move(t.value);
    }
    if (!format.ok()) {
        logVerbatim("the target's release is unknown (" + format.err.msg +
                    "): payloads go as the source wrote them");
    }
    format_ = format.value;
    // The operator's word stands in for a release we could not read or do not know.
    targetVersion_ = format_.rdbVersion > 0 ? format_.rdbVersion : opts_.toversion;
    holdPayloads_ = targetVersion_ == 0 && target_;
    if (format.ok() && format_.rdbVersion == 0 && opts_.toversion == 0) {
        logf(
            "target %s: its release is unknown; payloads go as the source wrote them and any "
            "it refuses as unknown are rebuilt as commands",
            opts_.target.c_str());
    }
    if (format_.rdbVersion == 0 && opts_.toversion > 0) {
        logf("target %s: taking its snapshot format version as %d (--toversion)",
             opts_.target.c_str(), opts_.toversion);
    }
    if (opts_.fromversion > targetVersion_ && targetVersion_ > 0) {
        logf(
            "the source's snapshot format (%d) is newer than the target's (%d): values of types "
            "the target lacks are rewritten or rebuilt as commands",
            opts_.fromversion, targetVersion_);
    }
    adapter_.emplace(targetVersion_, opts_.target, stats_);
    // RESTORE's payload argument holds the value and a footer of ten bytes.
    bigKeyBytes_ = opts_.bigkeysize > 0
                       ? opts_.bigkeysize
                       : format_.maxBulkBytes - std::min<uint64_t>(format_.maxBulkBytes, 64);
    bigKeyBytes_ = std::min(bigKeyBytes_, kMaxHeldValue);
    // Before the replication link, while nothing waits on the source.
    session_.learnCluster();
    auto l = ReplicaLink::open(opts_.from);
    if (!l.ok()) return l.err;
    link_ = std::move(l.value);
    // Whatever the source is doing, a lost target stops the copy now; a cluster target's
    // master is looked for again instead.
    if (target_) target_->onFailure([link = link_.get()] { link->socket().shutdownRead(); });
    return link_->handshake(replicaConfig());
}

// Once the source has taken the tool, a lost connection is ridden out: reconnect, continue
// where the target stands, or copy again.
Error Syncer::copy() {
    if (auto err = connect()) return err;
    for (;;) {
        Error err = follow();
        if ((target_ && target_->failure()) || !link_->lost()) return err;
        ReplicaConfig cfg = replicaConfig();
        if (resumable_) cfg.resume = StreamStart{start_.replId, stats_.replOffset.load()};
        auto next = session_.reconnect(std::move(cfg), err.msg);
        if (!next.ok()) return next.err;
        if (auto err = useLink(std::move(next.value))) return err;
    }
}

// Everything one link to the source brings: the snapshot unless the source continued, then
// the command stream until the link ends.
Error Syncer::follow() {
    start_ = link_->fullResync();
    stats_.replOffset = start_.offset;
    if (!link_->continued()) {
        const PayloadHeader& h = link_->header();
        stats_.snapshotRead = 0;
        stats_.snapshotTotal = h.endMarked ? -1 : static_cast<int64_t>(h.length);
        logf("source %s: full sync started, %s", printable(session_.addr()).c_str(),
             h.endMarked ? "diskless transfer"
                         : ("snapshot of " + humanBytes(static_cast<double>(h.length))).c_str());
    }
    if (!opts_.sockfile.empty()) {
        auto s = SpillInput::open(opts_.sockfile, opts_.filesize, link_->socket());
        if (!s.ok()) return s.err;
        spill_ = std::move(s.value);
        link_->reader().setInput(spill_.get());
    }
    std::jthread ticker([this](std::stop_token st) { tick(st); });
    if (!link_->continued()) {
        resumable_ = false;
        ++fullCopies_;
        stats_.phase = Phase::FullCopy;
        copyStart_ = Clock::now();
        if (auto err = fullCopy()) return err;
        resumable_ = !start_.replId.empty();
        session_.recovered();
    }
    return followStream();
}

// The spill file and the target's wake-up follow the new link. A snapshot replaces what the
// old link left half done: an unfinished transaction on the target is dropped, since the
// snapshot holds its effect if the source ran it.
Error Syncer::useLink(std::unique_ptr<ReplicaLink> next) {
    if (target_) target_->onFailure(nullptr);
    spill_.reset();
    link_ = std::move(next);
    if (target_) target_->onFailure([link = link_.get()] { link->socket().shutdownRead(); });
    if (link_->continued()) return {};
    sourceDb_ = 0;
    inMulti_ = false;
    if (cluster_) {
        cluster_->dropTransaction();
        return {};
    }
    if (std::exchange(multiSent_, false)) {
        return target_->send(encodeCommand({"DISCARD"}), {Pending::Kind::Internal, "DISCARD"});
    }
    return {};
}

// False when the target has no database db; the first time for each, one line says so.
bool Syncer::targetHasDb(int64_t db) {
    int64_t count = target_->databases();
    if (db >= 0 && db < count) return true;
    if (missingDbs_.insert(db).second) {
        logf("target %s has no database %lld (it has %lld): skipping what goes there",
             opts_.target.c_str(), static_cast<long long>(db), static_cast<long long>(count));
    }
    return false;
}

// A cluster has database 0 only: every source database lands there, said once when a second
// one shows up.
bool Syncer::clusterTakes(int64_t sourceDb) {
    if (sourceDbs_.insert(sourceDb).second && sourceDbs_.size() == 2 && !opts_.filterdb) {
        logf(
            "the source holds keys in more than one database (%lld and %lld): on the cluster "
            "target they all meet in database 0 (--filterdb picks one)",
            static_cast<long long>(*sourceDbs_.begin()),
            static_cast<long long>(*sourceDbs_.rbegin()));
    }
    return true;
}

// Waits for the SELECT's answer: whatever followed a refused one would land in the database
// before it.
Error Syncer::selectTarget(int64_t db) {
    if (db == targetDb_) return {};
    targetDb_ = db;
    std::string n = std::to_string(db);
    if (auto err =
            target_->send(encodeCommand({"SELECT", n}), {Pending::Kind::Internal, "SELECT " + n})) {
        return err;
    }
    return target_->drain();
}

// A value too large for one RESTORE goes as bounded batches of commands, streamed as the
// parser reads it.
Error Syncer::rebuildValue(const RdbEntryHeader& h, LargeValue& v) {
    int64_t db = filter_.targetDb(h.db);
    if (!filter_.dbPasses(h.db) || !(cluster_ ? clusterTakes(h.db) : targetHasDb(db)) ||
        !filter_.keyPasses(h.key)) {
        stats_.keysSkipped.fetch_add(1, std::memory_order_relaxed);
        return v.skip();
    }
    if (!cluster_) {
        if (auto err = selectTarget(db)) return err;
    }
    RebuildSink::Options o = rebuildOptions(h.expireMs);
    if (h.expireMs >= 0 && h.expireMs <= o.nowMs) return restoreExpired(h, v);
    RebuildSink sink(h.key, o, emitFor(h.key));
    if (auto err = v.decode(sink)) return err;
    if (sink.stringTooLong() > 0) {
        stats_.keysFailed.fetch_add(1, std::memory_order_relaxed);
        std::string msg = "restore key \"" + printable(h.key) + "\" failed: a string of " +
                          std::to_string(sink.stringTooLong()) +
                          " bytes, longer than the target's proto-max-bulk-len (" +
                          std::to_string(format_.maxBulkBytes) + ")";
        logVerbatim(msg);
        stats_.setLastError(std::move(msg));
        return {};
    }
    stats_.keysRebuilt.fetch_add(1, std::memory_order_relaxed);
    logf("key \"%s\": value larger than %llu bytes, rebuilt as %llu commands",
         printable(h.key).c_str(), static_cast<unsigned long long>(bigKeyBytes_),
         static_cast<unsigned long long>(sink.commands()));
    stats_.hashFieldTtlsDropped.fetch_add(sink.fieldTtlsDropped(), std::memory_order_relaxed);
    stats_.hashFieldsExpired.fetch_add(sink.fieldsExpired(), std::memory_order_relaxed);
    return {};
}

RebuildSink::Options Syncer::rebuildOptions(int64_t expireMs) const {
    RebuildSink::Options o;
    o.replace = opts_.rewrite || fullCopies_ > 1;
    o.fieldExpiry = targetVersion_ >= 12;
    o.expireMs = expireMs;
    o.nowMs = nowMs();
    o.maxStringBytes = format_.maxBulkBytes;
    return o;
}

// Sends a rebuilt value's commands; key must outlive the sink.
RebuildSink::Emit Syncer::emitFor(const std::string& key) {
    return [this, &key](std::span<const std::string_view> argv) -> Error {
        cmd_.clear();
        appendCommand(cmd_, std::vector<std::string_view>(argv.begin(), argv.end()));
        // The rename that puts the value in place answers for the key as RESTORE would.
        bool putsInPlace = argv[0] == "RENAME" || argv[0] == "RENAMENX";
        Pending::Kind kind = putsInPlace ? Pending::Kind::Restore : Pending::Kind::Rebuild;
        // The temporary key shares the key's slot, so the key places every command.
        if (cluster_) return cluster_->sendFor(key, cmd_, kind);
        return target_->send(cmd_, {kind, key});
    };
}

// A whole payload the target cannot take as it is, decoded into commands; one it cannot be
// decoded either is counted failed with the reason why it was not restored.
Error Syncer::rebuildPayload(const HeldPayload& h, const std::string& why) {
    if (!cluster_) {
        if (auto err = selectTarget(h.db)) return err;
    }
    RebuildSink sink(h.key, rebuildOptions(h.expireMs), emitFor(h.key));
    if (Error e = decodeDumpPayload(h.payload, sink)) {
        // Whatever part reached the target stays under the temporary key, which nothing reads
        // and the next rebuild of the key removes first.
        stats_.keysFailed.fetch_add(1, std::memory_order_relaxed);
        std::string msg = "restore key \"" + printable(h.key) + "\" failed: " + printable(why) +
                          "; " + printable(e.msg);
        logVerbatim(msg);
        stats_.setLastError(std::move(msg));
        return {};
    }
    stats_.keysRebuilt.fetch_add(1, std::memory_order_relaxed);
    logf("key \"%s\": %s, rebuilt as %llu commands", printable(h.key).c_str(),
         printable(why).c_str(), static_cast<unsigned long long>(sink.commands()));
    stats_.hashFieldTtlsDropped.fetch_add(sink.fieldTtlsDropped(), std::memory_order_relaxed);
    stats_.hashFieldsExpired.fetch_add(sink.fieldsExpired(), std::memory_order_relaxed);
    return {};
}

// Rebuilds the keys whose held payload the target refused; with untilNone (once every
// payload is answered), also waits for the rebuilds' answers.
Error Syncer::rebuildRefused(bool untilNone) {
    if (!holdPayloads_) return {};
    for (;;) {
        auto refused = target_->takeRefused();
        if (refused.empty()) return {};
        for (const auto& h : refused) {
            if (auto err =
                    rebuildPayload(*h, "the target refused its payload (" + h->refusal + ")"))
                return err;
        }
        if (!untilNone) return {};
        if (auto err = target_->drain()) return err;
    }
}

// An expired value is not built: a RESTORE of an empty string with the same expiry has the
// target do and answer what it does for any expired key it is handed.
Error Syncer::restoreExpired(const RdbEntryHeader& h, LargeValue& v) {
    if (auto err = v.skip()) return err;
    std::string payload(2, '\0');  // the string type and a length of 0
    appendDumpFooter(payload, targetVersion_ > 0 ? targetVersion_ : 6);
    std::string ttl = std::to_string(std::max<int64_t>(h.expireMs, 1));
    cmd_.clear();
    std::vector<std::string_view> args{"RESTORE", h.key, ttl, payload, "ABSTTL"};
    if (opts_.rewrite || fullCopies_ > 1) args.push_back("REPLACE");
    appendCommand(cmd_, args);
    return sendRestoreCommand(h.key);
}

// Sends cmd_, which puts key in place, answered like a RESTORE of it.
Error Syncer::sendRestoreCommand(const std::string& key, std::shared_ptr<HeldPayload> held) {
    if (cluster_) return cluster_->restore(key, cmd_);
    return target_->send(cmd_,
                         {.kind = Pending::Kind::Restore, .what = key, .held = std::move(held)});
}

// One snapshot key: a plain string as SET, which costs the target less than loading its
// payload; every other value, and an expired string, as RESTORE.
Error Syncer::restoreKey(RdbEntry& e) {
    const bool replace = opts_.rewrite || fullCopies_ > 1;
    auto isString = dumpedString(e.payload, stringValue_);
    if (!isString.ok()) {
        stats_.keysFailed.fetch_add(1, std::memory_order_relaxed);
        logVerbatim("not restoring key \"" + printable(e.key) + "\": " + isString.err.msg);
        return {};
    }
    std::string at = std::to_string(e.expireMs);
    cmd_.clear();
    if (isString.value && (e.expireMs < 0 || e.expireMs > nowMs())) {
        std::vector<std::string_view> args{"SET", e.key, stringValue_};
        if (e.expireMs >= 0) args.insert(args.end(), {"PXAT", at});
        // Without REPLACE an existing key stays, as RESTORE would leave it; its nil is counted.
        if (!replace) args.push_back("NX");
        appendCommand(cmd_, args);
        if (stringValue_.capacity() > kPieceBytes) std::string().swap(stringValue_);
        return sendRestoreCommand(e.key);
    }
    int footer = dumpFooterVersion(e.payload);
    if (targetVersion_ > 0 && footer > targetVersion_) {
        // Left as it was by the adapter: a format the target lacks, sent as commands instead.
        HeldPayload h{e.key, targetDb_, e.expireMs, std::move(e.payload), {}};
        return rebuildPayload(h, "a payload of format version " + std::to_string(footer) +
                                     ", newer than the target's");
    }
    // RESTORE reads a ttl of 0 as "no expiry"; a key that expired at the epoch must not come
    // back as a persistent one.
    std::string ttl = e.expireMs < 0 ? "0" : std::to_string(std::max<int64_t>(e.expireMs, 1));
    std::vector<std::string_view> args{"RESTORE", e.key, ttl, e.payload, "ABSTTL"};
    // A second copy lands on the first one's keys.
    if (replace) args.push_back("REPLACE");
    appendCommand(cmd_, args);
    std::shared_ptr<HeldPayload> held;
    if (holdPayloads_ && target_->heldBytes() + e.payload.size() <= kMaxHeldBytes) {
        held = std::make_shared<HeldPayload>(
            HeldPayload{e.key, targetDb_, e.expireMs, std::move(e.payload), {}});
    }
    return sendRestoreCommand(e.key, std::move(held));
}

// False when the value goes nowhere: nothing of it is left, or it is broken (said and counted).
bool Syncer::adaptPayload(std::string& payload, std::string_view key,
                          std::atomic<uint64_t>& skipped, std::atomic<uint64_t>& failed) {
    auto keep = adapter_->adapt(payload, key);
    if (!keep.ok()) {
        failed.fetch_add(1, std::memory_order_relaxed);
        logVerbatim("not restoring " + keep.err.msg);
        return false;
    }
    if (!keep.value) skipped.fetch_add(1, std::memory_order_relaxed);
    return keep.value;
}

// The one line that holds the done marker: every other line escapes the outside text in it,
// which breaks the marker wherever it occurs.
void logSyncDone(const Stats& stats, uint64_t bytes, double secs) {
    logf("%s: %llu keys restored, %llu skipped, %llu failed, %s in %.1f s", kSyncDoneMarker,
         static_cast<unsigned long long>(stats.keysRestored.load()),
         static_cast<unsigned long long>(stats.keysSkipped.load()),
         static_cast<unsigned long long>(stats.keysFailed.load()),
         humanBytes(static_cast<double>(bytes)).c_str(), secs);
}

// SYNC names no stream start, so the snapshot's aux fields do; after PSYNC they only repeat
// what +FULLRESYNC said.
Error takeStreamStart(const std::string& replId, const std::string& offset, StreamStart& start) {
    if (offset.empty()) return {};  // a source too old to write it: counted from 0
    auto n = parseInt(offset, 0, INT64_MAX);
    if (!n.ok()) return Error{"the snapshot's repl-offset is no offset: " + printable(n.err.msg)};
    start = {replId, n.value};
    return {};
}

Error Syncer::fullCopy() {
    BufferedReader& r = link_->reader();
    PayloadSource src(r, link_->header(), stats_);
    RdbParser parser(src);
    std::string auxId, auxOffset;
    parser.setAuxHandler([&](const std::string& name, const std::string& value) {
        if (name == "repl-id") auxId = value;
        if (name == "repl-offset") auxOffset = value;
    });
    // Function libraries live beside the keys; every shard carries the same ones, so loading
    // with REPLACE is safe when several shards copy into one target.
    parser.setFunctionHandler([&](std::string&& code) -> Error {
        if (cluster_) {
            return cluster_->everywhere(encodeCommand({"FUNCTION", "LOAD", "REPLACE", code}),
                                        Pending::Kind::Function, "FUNCTION LOAD");
        }
        return target_->send(encodeCommand({"FUNCTION", "LOAD", "REPLACE", code}),
                             {Pending::Kind::Function, "FUNCTION LOAD"});
    });
    parser.setLargeValueHandler(
        bigKeyBytes_, [&](const RdbEntryHeader& h, LargeValue& v) { return rebuildValue(h, v); });
    Error err = parser.parse([&](RdbEntry&& e) -> Error {
        int64_t db = filter_.targetDb(e.db);
        if (!filter_.dbPasses(e.db) || !(cluster_ ? clusterTakes(e.db) : targetHasDb(db)) ||
            !filter_.keyPasses(e.key)) {
            stats_.keysSkipped.fetch_add(1, std::memory_order_relaxed);
            return {};
        }
        if (!adaptPayload(e.payload, e.key, stats_.keysSkipped, stats_.keysFailed)) return {};
        if (auto err = rebuildRefused(false)) return err;
        if (!cluster_) {
            if (auto err = selectTarget(db)) return err;
        }
        return restoreKey(e);
    });
    if (!err && start_.replId.empty()) err = takeStreamStart(auxId, auxOffset, start_);
    if (!err) err = finishPayload(src);
    if (err) return Error{"full sync from " + printable(session_.addr()) + " failed: " + err.msg};
    stats_.replOffset = start_.offset;

    // A diskless source starts the command stream only once it hears an ACK.
    if (auto err = link_->sendAck(stats_.replOffset)) return err;
    if (auto err = cluster_ ? cluster_->drain() : target_->drain()) return err;
    if (auto err = rebuildRefused(true)) return err;
    double secs = std::chrono::duration<double>(Clock::now() - copyStart_).count();
    // The snapshot replaced whatever an earlier stream left unanswered.
    txStart_.reset();
    stats_.acks.clear();
    stats_.phase = Phase::Incremental;
    // The manager counts the marker once per shard: a later copy says it in other words.
    if (!markerWritten_) {
        markerWritten_ = true;
        logSyncDone(stats_, src.bytesRead(), secs);
    } else {
        logf("full resync from %s over: %s in %.1f s; following its writes again",
             printable(session_.addr()).c_str(),
             humanBytes(static_cast<double>(src.bytesRead())).c_str(), secs);
    }
    return {};
}

Error Syncer::finishPayload(const PayloadSource& src) {
    const PayloadHeader& h = link_->header();
    BufferedReader& r = link_->reader();
    if (h.endMarked) {
        char mark[40];
        if (auto err = r.readExact(mark, sizeof mark)) return err;
        if (std::memcmp(mark, h.mark.data(), sizeof mark) != 0) {
            return Error{"the snapshot's end mark is broken"};
        }
        return {};
    }
    // The parser stops at the checksum; anything the source counted past it is not ours.
    uint64_t rest = h.length - src.bytesRead();
    if (rest > kMaxPayloadSlack) {
        return Error{"the source announced " + std::to_string(h.length) + " snapshot bytes, " +
                     std::to_string(rest) + " past the snapshot's end"};
    }
    if (rest > 0) {
        logf("source %s: skipping %llu bytes after the snapshot's end", opts_.from.c_str(),
             static_cast<unsigned long long>(rest));
    }
    std::vector<char> sink(64 * 1024);
    while (rest > 0) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(rest, sink.size()));
        if (auto err = r.readExact(sink.data(), n)) return err;
        rest -= n;
    }
    return {};
}

Error Syncer::followStream() {
    BufferedReader& r = link_->reader();
    const uint64_t streamStart = r.consumed();
    const int64_t base = start_.offset;
    std::vector<std::string> argv;
    for (;;) {
        // Everything queued goes out before we may wait for the source.
        if (r.drained()) {
            if (auto err = cluster_ ? cluster_->flush() : target_->flush()) return err;
        }
        int64_t before = base + static_cast<int64_t>(r.consumed() - streamStart);
        if (auto err = readCommand(r, argv)) {
            return Error{"lost the source " + printable(session_.addr()) + ": " + err.msg};
        }
        if (auto err = apply(argv, before)) return err;
        stats_.replOffset = base + static_cast<int64_t>(r.consumed() - streamStart);
        if (before == base) session_.recovered();
    }
}

Error Syncer::apply(std::vector<std::string>& argv, int64_t offsetBefore) {
    cmdStart_ = offsetBefore;
    switch (classifyCommand(argv)) {
        case StreamCmd::Ping:
        case StreamCmd::Replconf:
            // The source's keep-alive is when a quiet stream gets redirected commands sent again.
            if (cluster_) return cluster_->flush();
            return {};
        case StreamCmd::Getack:
            return link_->sendAck(offsetBefore);
        case StreamCmd::Select:
            return selectSource(argv);
        case StreamCmd::Multi:
            if (cluster_) cluster_->beginTransaction();
            // Sent with the transaction's first forwarded command, so a filtered-out block
            // leaves no empty transaction behind.
            inMulti_ = true;
            multiSent_ = false;
            // Until its EXEC goes, the target holds none of the transaction.
            releaseTransaction();
            txStart_ = offsetBefore;
            stats_.acks.sent(offsetBefore);
            return {};
        case StreamCmd::Exec:
            return endTransaction();
        case StreamCmd::Flush:
            stats_.commandsSkipped.fetch_add(1, std::memory_order_relaxed);
            logf("not applying %s from the source: the target may hold other shards' keys",
                 printable(argv[0]).c_str());
            return {};
        case StreamCmd::Data:
            return applyData(argv);
    }
    return {};
}

Error Syncer::selectSource(const std::vector<std::string>& argv) {
    auto db = argv.size() == 2 ? parseInt64(argv[1]) : Result<int64_t>{0, Error{"no argument"}};
    if (!db.ok()) return Error{"source sent a bad SELECT: " + printable(db.err.msg)};
    sourceDb_ = db.value;
    return {};
}

Error Syncer::endTransaction() {
    const int64_t start = txStart_.value_or(-1);
    inMulti_ = false;
    Error err;
    if (cluster_) {
        cluster_->streamAt(start);
        err = cluster_->endTransaction();
    } else if (std::exchange(multiSent_, false)) {
        err = target_->send(encodeCommand({"EXEC"}),
                            {Pending::Kind::Exec, "EXEC", 0, nullptr, start});
    }
    releaseTransaction();
    return err;
}

// The EXEC, once sent, answers for the transaction in the MULTI's place.
void Syncer::releaseTransaction() {
    if (txStart_) stats_.acks.answered(*txStart_);
    txStart_.reset();
}

// False when the key filter refuses the command; trims refused keys where that is sound.
bool Syncer::keysPass(std::vector<std::string>& argv) {
    switch (filterCommand(argv, filter_)) {
        case FilterOutcome::Drop:
            return false;
        case FilterOutcome::Mixed:
            logVerbatim("applying " + printable(argv[0]) +
                        " whole: some of its keys are filtered out, but it cannot be split");
            return true;
        case FilterOutcome::Forward:
        case FilterOutcome::Trimmed:
            return true;
    }
    return true;
}

Error Syncer::applyData(std::vector<std::string>& argv) {
    int64_t db = filter_.targetDb(sourceDb_);
    if (!filter_.dbPasses(sourceDb_) || !(cluster_ ? clusterTakes(sourceDb_) : targetHasDb(db)) ||
        !keysPass(argv)) {
        stats_.commandsSkipped.fetch_add(1, std::memory_order_relaxed);
        return {};
    }
    if (argv.size() >= 4 && isRestoreCommand(argv[0]) &&
        !adaptPayload(argv[3], argv[1], stats_.commandsSkipped, stats_.commandsFailed)) {
        return {};
    }
    if (cluster_) {
        cluster_->streamAt(cmdStart_);
        return cluster_->apply(argv);
    }
    if (auto err = selectTarget(db)) return err;
    if (inMulti_ && !multiSent_) {
        multiSent_ = true;
        if (auto err =
                target_->send(encodeCommand({"MULTI"}), {Pending::Kind::Internal, "MULTI"})) {
            return err;
        }
    }
    cmd_.clear();
    std::vector<std::string_view> args(argv.begin(), argv.end());
    appendCommand(cmd_, args);
    // Inside a transaction the answer is QUEUED: the EXEC's says it was applied.
    return target_->send(cmd_,
                         {Pending::Kind::Apply, argv[0], 0, nullptr, inMulti_ ? -1 : cmdStart_});
}

void Syncer::logProgress(double seconds) {
    uint64_t read = stats_.snapshotRead.load();
    int64_t total = stats_.snapshotTotal.load();
    std::string of = total >= 0 ? " of " + humanBytes(static_cast<double>(total)) : "";
    logf("full sync: %s%s read, %llu keys restored, %llu skipped, %llu failed, %s/s",
         humanBytes(static_cast<double>(read)).c_str(), of.c_str(),
         static_cast<unsigned long long>(stats_.keysRestored.load()),
         static_cast<unsigned long long>(stats_.keysSkipped.load()),
         static_cast<unsigned long long>(stats_.keysFailed.load()),
         humanBytes(seconds > 0 ? static_cast<double>(read) / seconds : 0).c_str());
}

// Once a second: an ACK, so the source neither drops us nor holds back its stream; every
// few seconds of the full copy, a progress line.
void Syncer::tick(std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    auto lastProgress = Clock::now();
    for (;;) {
        {
            std::unique_lock lock(mu);
            if (cv.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; })) return;
            if (stop.stop_requested()) return;
        }
        // A failed write shows up as a read error on the main thread.
        (void)link_->sendAck(stats_.replOffset.load());
        auto now = Clock::now();
        if (stats_.phase.load() == Phase::FullCopy &&
            now - lastProgress >= std::chrono::seconds(5)) {
            lastProgress = now;
            logProgress(std::chrono::duration<double>(now - copyStart_).count());
        }
    }
}

}  // namespace

SyncEnd runSync(const SyncOptions& opts, Stats& stats) {
    Syncer s(opts, stats);
    SyncEnd end = s.run();
    if (end.err) stats.setLastError(end.err.msg);
    return end;
}
