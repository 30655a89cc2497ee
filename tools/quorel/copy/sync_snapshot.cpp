// The snapshot part of a copy: every key RESTOREd or rebuilt, function libraries loaded, and
// the stream's start taken from the snapshot when the source did not name it.

#include <chrono>
#include <cstring>

#include "commands/stream_command.h"
#include "copy/syncer.h"
#include "escape.h"
#include "log.h"
#include "numbers.h"
#include "sync_contract.h"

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
    // A plain string is held up to the most the tool holds, so that one past --bigkeysize
    // that no command can make on the target still has its payload for RESTORE.
    parser.setLargeValueHandler(
        bigKeyBytes_, [&](const RdbEntryHeader& h, LargeValue& v) { return rebuildValue(h, v); },
        kMaxHeldValue);
    // Until the copy is over, a new run knows the target holds part of it.
    if (target_) {
        Checkpoint copying;
        copying.snapshot = true;
        if (auto err = writeCheckpoint(copying)) return err;
    } else {
        // Skipping what an earlier run applied is for its stream only: this copy replaces it.
        cluster_->forgetApplied();
        if (auto err = cluster_->markSnapshot()) return err;
    }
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
    // Where the stream starts, so that a new run does not copy again what the target holds;
    // only now, after the refused keys' rebuilds, which it would otherwise skip.
    if (target_ && !start_.replId.empty()) {
        if (auto err = writeCheckpoint({false, start_.replId, start_.offset, 0})) return err;
        if (auto err = target_->drain()) return err;
    }
    if (cluster_ && !start_.replId.empty()) {
        if (auto err = cluster_->writeBaseCheckpoints({false, start_.replId, start_.offset, 0}))
            return err;
    }
    double secs = std::chrono::duration<double>(Clock::now() - copyStart_).count();
    // The snapshot replaced whatever an earlier stream left unanswered.
    forgetUnanswered();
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
