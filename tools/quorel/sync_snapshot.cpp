// The snapshot part of a copy: every key RESTOREd or rebuilt, function libraries loaded, and
// the stream's start taken from the snapshot when the source did not name it.

#include <chrono>
#include <cstring>

#include "commands.h"
#include "escape.h"
#include "log.h"
#include "numbers.h"
#include "rebuild_sink.h"
#include "sync_contract.h"
#include "syncer.h"

// A source may count a few bytes past the snapshot's end; more than this is no snapshot of
// ours, and skipping it would swallow the command stream.
constexpr uint64_t kMaxPayloadSlack = 1024;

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

namespace {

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
}  // namespace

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
    RebuildSink::Options o;
    o.replace = replacesKeys();
    o.fieldExpiry = format_.rdbVersion >= 12;
    o.expireMs = h.expireMs;
    o.nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    RebuildSink sink(h.key, o, [&](std::span<const std::string_view> argv) -> Error {
        cmd_.clear();
        appendCommand(cmd_, std::vector<std::string_view>(argv.begin(), argv.end()));
        // The rename that puts the value in place answers for the key as RESTORE would.
        bool putsInPlace = argv[0] == "RENAME" || argv[0] == "RENAMENX";
        Pending::Kind kind = putsInPlace ? Pending::Kind::Restore : Pending::Kind::Rebuild;
        // The temporary key shares the key's slot, so the key places every command.
        if (cluster_) return cluster_->sendFor(h.key, cmd_, kind);
        return target_->send(cmd_, {kind, std::string(h.key)});
    });
    if (auto err = v.decode(sink)) return err;
    stats_.keysRebuilt.fetch_add(1, std::memory_order_relaxed);
    logf("key \"%s\": value larger than %llu bytes, rebuilt as %llu commands",
         printable(h.key).c_str(), static_cast<unsigned long long>(bigKeyBytes_),
         static_cast<unsigned long long>(sink.commands()));
    stats_.hashFieldTtlsDropped.fetch_add(sink.fieldTtlsDropped(), std::memory_order_relaxed);
    stats_.hashFieldsExpired.fetch_add(sink.fieldsExpired(), std::memory_order_relaxed);
    return {};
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
    const std::string replace = "REPLACE";
    // Until the copy is over, a new run knows the target holds part of it.
    if (target_) {
        Checkpoint copying;
        copying.snapshot = true;
        if (auto err = writeCheckpoint(copying)) return err;
    }
    Error err = parser.parse([&](RdbEntry&& e) -> Error {
        int64_t db = filter_.targetDb(e.db);
        if (!filter_.dbPasses(e.db) || !(cluster_ ? clusterTakes(e.db) : targetHasDb(db)) ||
            !filter_.keyPasses(e.key)) {
            stats_.keysSkipped.fetch_add(1, std::memory_order_relaxed);
            return {};
        }
        if (!adaptPayload(e.payload, e.key, stats_.keysSkipped, stats_.keysFailed)) return {};
        if (!cluster_) {
            if (auto err = selectTarget(db)) return err;
        }
        // RESTORE reads a ttl of 0 as "no expiry"; a key that expired at the epoch must not
        // come back as a persistent one.
        std::string ttl = e.expireMs < 0 ? "0" : std::to_string(std::max<int64_t>(e.expireMs, 1));
        cmd_.clear();
        std::vector<std::string_view> args{"RESTORE", e.key, ttl, e.payload, "ABSTTL"};
        // A second copy lands on the first one's keys.
        if (replacesKeys()) args.push_back(replace);
        appendCommand(cmd_, args);
        if (cluster_) return cluster_->restore(e.key, cmd_);
        return target_->send(cmd_, {Pending::Kind::Restore, std::move(e.key)});
    });
    if (!err && start_.replId.empty()) err = takeStreamStart(auxId, auxOffset, start_);
    if (!err) err = finishPayload(src);
    if (err) return Error{"full sync from " + printable(session_.addr()) + " failed: " + err.msg};
    stats_.replOffset = start_.offset;
    // Where the stream starts, so that a new run does not copy again what the target holds.
    if (target_ && !start_.replId.empty()) {
        if (auto err = writeCheckpoint({false, start_.replId, start_.offset, 0})) return err;
    }

    // A diskless source starts the command stream only once it hears an ACK.
    if (auto err = link_->sendAck(stats_.replOffset)) return err;
    if (auto err = cluster_ ? cluster_->drain() : target_->drain()) return err;
    double secs = std::chrono::duration<double>(Clock::now() - copyStart_).count();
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
