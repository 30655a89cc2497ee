#include "copy/snapshot_copy.h"

#include <cstring>
#include <vector>

#include "escape.h"
#include "log.h"
#include "numbers.h"
#include "sync_contract.h"

namespace {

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
            return Error{"the snapshot ends early: its announced " +
                             std::to_string(header_.length) + " bytes end before its content does",
                         ErrorKind::Protocol};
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

// The key counters as one copy moves them; /stats keeps them over every copy.
struct KeyCounts {
    uint64_t restored, skipped, failed;
    static KeyCounts of(const Stats& s) {
        return {s.keysRestored.load(), s.keysSkipped.load(), s.keysFailed.load()};
    }
    KeyCounts since(const KeyCounts& start) const {
        return {restored - start.restored, skipped - start.skipped, failed - start.failed};
    }
};

// The one line that holds the done marker: every other line escapes the outside text in it,
// which breaks the marker wherever it occurs. Its counts are this copy's alone.
void logSyncDone(const KeyCounts& keys, uint64_t bytes, double secs) {
    logf("%s: %llu keys restored, %llu skipped, %llu failed, %s in %.1f s", kSyncDoneMarker,
         static_cast<unsigned long long>(keys.restored),
         static_cast<unsigned long long>(keys.skipped),
         static_cast<unsigned long long>(keys.failed),
         humanBytes(static_cast<double>(bytes)).c_str(), secs);
}

// SYNC names no stream start, so the snapshot's aux fields do; after PSYNC they only repeat
// what +FULLRESYNC said.
Error takeStreamStart(const std::string& replId, const std::string& offset, StreamStart& start) {
    if (offset.empty()) return {};  // a source too old to write it: counted from 0
    auto n = parseInt(offset, 0, INT64_MAX);
    if (!n.ok())
        return Error{"the snapshot's repl-offset is no offset: " + printable(n.err.msg),
                     ErrorKind::Protocol};
    start = {replId, n.value};
    return {};
}

// What follows the snapshot's checksum up to the end of its framing: the end mark of a
// diskless transfer, or the few bytes a source counted past it.
Error finishPayload(ReplicaLink& link, const PayloadSource& src, const std::string& source) {
    const PayloadHeader& h = link.header();
    BufferedReader& r = link.reader();
    if (h.endMarked) {
        char mark[40];
        if (auto err = r.readExact(mark, sizeof mark)) return err;
        if (std::memcmp(mark, h.mark.data(), sizeof mark) != 0) {
            return Error{"the snapshot's end mark is broken", ErrorKind::Protocol};
        }
        return {};
    }
    uint64_t rest = h.length - src.bytesRead();
    if (rest > kMaxPayloadSlack) {
        return Error{"the source announced " + std::to_string(h.length) + " snapshot bytes, " +
                         std::to_string(rest) + " past the snapshot's end",
                     ErrorKind::Protocol};
    }
    if (rest > 0) {
        logf("source %s: skipping %llu bytes after the snapshot's end", source.c_str(),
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

}  // namespace

Result<uint64_t> SnapshotCopy::copy(ReplicaLink& link, const std::string& source,
                                    StreamStart& start, std::chrono::steady_clock::time_point began,
                                    bool firstCopy) {
    PayloadSource src(link.reader(), link.header(), stats_);
    // Replies to an earlier copy cut short are all counted before this one's counts begin.
    if (auto err = target_.drain()) return {0, err};
    const KeyCounts before = KeyCounts::of(stats_);
    // Until the copy is over, a new run knows the target holds part of it.
    if (auto err = target_.beginSnapshot()) return {0, err};
    Error err = parse(src, start);
    if (!err) err = finishPayload(link, src, source);
    if (err) return {0, err.within("full sync from " + printable(source) + " failed")};
    stats_.replOffset = start.offset;

    // A diskless source starts the command stream only once it hears an ACK.
    if (auto err = link.sendAck(stats_.replOffset)) return {0, err};
    if (auto err = target_.drain()) return {0, err};
    if (auto err = keys_.rebuildRefused(true)) return {0, err};
    // Only now, after the refused keys' rebuilds, which a new run would otherwise skip.
    if (auto err = target_.endSnapshot(start)) return {0, err};
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    // The snapshot replaced whatever an earlier stream left unanswered.
    stats_.acks.clear();
    stats_.phase = Phase::Incremental;
    // The manager counts the marker once per shard: a later copy says it in other words.
    const KeyCounts keys = KeyCounts::of(stats_).since(before);
    if (firstCopy) {
        logSyncDone(keys, src.bytesRead(), secs);
    } else {
        logf(
            "full resync from %s over: %llu keys restored, %s in %.1f s; following its writes "
            "again",
            printable(source).c_str(), static_cast<unsigned long long>(keys.restored),
            humanBytes(static_cast<double>(src.bytesRead())).c_str(), secs);
    }
    return {src.bytesRead(), {}};
}

Error SnapshotCopy::parse(ByteSource& src, StreamStart& start) {
    RdbParser parser(src);
    std::string auxId, auxOffset;
    parser.setAuxHandler([&](const std::string& name, const std::string& value) {
        if (name == "repl-id") auxId = value;
        if (name == "repl-offset") auxOffset = value;
    });
    // Function libraries live beside the keys; every shard carries the same ones, so loading
    // with REPLACE is safe when several shards copy into one target.
    parser.setFunctionHandler([&](std::string&& code) { return target_.loadFunction(code); });
    // A plain string is held up to the most the tool holds, so that one past --bigkeysize
    // that no command can make on the target still has its payload for RESTORE.
    parser.setLargeValueHandler(
        keys_.terms().bigKeyBytes,
        [&](const RdbEntryHeader& h, LargeValue& v) -> Error {
            if (!wanted(h.db, h.key)) {
                stats_.keysSkipped.fetch_add(1, std::memory_order_relaxed);
                return v.skip();
            }
            return keys_.copyLarge(h, filter_.targetDb(h.db), v);
        },
        KeyCopy::kMaxHeldValue);
    Error err = parser.parse([&](RdbEntry&& e) { return copyKey(e); });
    if (!err && start.replId.empty()) err = takeStreamStart(auxId, auxOffset, start);
    return err;
}

bool SnapshotCopy::wanted(int64_t sourceDb, std::string_view key) {
    return filter_.dbPasses(sourceDb) && target_.takes(sourceDb, filter_.targetDb(sourceDb)) &&
           filter_.keyPasses(key);
}

Error SnapshotCopy::copyKey(RdbEntry& e) {
    if (!wanted(e.db, e.key)) {
        stats_.keysSkipped.fetch_add(1, std::memory_order_relaxed);
        return {};
    }
    auto fate = adapter_.adapt(e.payload, e.key);
    if (!fate.ok()) {
        stats_.keysFailed.fetch_add(1, std::memory_order_relaxed);
        logVerbatim("not restoring " + fate.err.msg);
        return {};
    }
    if (fate.value == PayloadFate::Expired) {
        stats_.keysSkipped.fetch_add(1, std::memory_order_relaxed);
        return {};
    }
    if (fate.value == PayloadFate::Unsupported) {
        stats_.keysFailed.fetch_add(1, std::memory_order_relaxed);
        return {};
    }
    if (auto err = keys_.rebuildRefused(false)) return err;
    return keys_.copy(e, filter_.targetDb(e.db));
}
