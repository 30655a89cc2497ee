// One snapshot key on its way to the target: a plain string as SET, other values as RESTORE
// (adapted to the target's format where needed), and values too large or too new for that
// rebuilt as commands.

#include <algorithm>
#include <chrono>

#include "commands.h"
#include "dump_payload.h"
#include "escape.h"
#include "log.h"
#include "rebuild_sink.h"
#include "syncer.h"

namespace {

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Payloads kept unanswered for a rebuild should the target refuse them, at most.
constexpr size_t kMaxHeldBytes = 64u << 20;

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
    RebuildSink::Options o = rebuildOptions(h.expireMs);
    if (h.expireMs >= 0 && h.expireMs <= o.nowMs) return restoreExpired(h, v);
    RebuildSink sink(h.key, o, emitFor(h.key), longArgumentFor(h.key));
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
    o.replace = replacesKeys();
    o.fieldExpiry = targetVersion_ >= 12;
    o.expireMs = expireMs;
    o.nowMs = nowMs();
    o.maxStringBytes = format_.maxBulkBytes;
    o.maxLongArgument = longestArgument();
    return o;
}

// A standalone target takes a long argument as it arrives; a cluster target's master may need
// a command again after a redirect, so there each is sent whole.
std::optional<RebuildSink::LongArgument> Syncer::longArgumentFor(const std::string& key) {
    if (cluster_) return std::nullopt;
    return RebuildSink::LongArgument{
        [this, &key](std::span<const std::string_view> head, uint64_t length) -> Error {
            if (auto err = target_->beginCommand(head.size() + 1, {Pending::Kind::Rebuild, key}))
                return err;
            for (std::string_view arg : head)
                if (auto err = target_->argument(arg)) return err;
            return target_->beginArgument(length);
        },
        [this](std::string_view piece) { return target_->argumentBytes(piece); }};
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
    RebuildSink sink(h.key, rebuildOptions(h.expireMs), emitFor(h.key), longArgumentFor(h.key));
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
        auto refused = cluster_ ? cluster_->takeRefused() : target_->takeRefused();
        if (refused.empty()) return {};
        for (const auto& h : refused) {
            if (auto err =
                    rebuildPayload(*h, "the target refused its payload (" + h->refusal + ")"))
                return err;
        }
        if (!untilNone) return {};
        if (auto err = cluster_ ? cluster_->drain() : target_->drain()) return err;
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
    if (replacesKeys()) args.push_back("REPLACE");
    appendCommand(cmd_, args);
    return sendRestoreCommand(h.key);
}

// Sends cmd_, which puts key in place, answered like a RESTORE of it.
Error Syncer::sendRestoreCommand(const std::string& key, std::shared_ptr<HeldPayload> held) {
    if (cluster_) return cluster_->restore(key, cmd_, std::move(held));
    return target_->send(cmd_,
                         {.kind = Pending::Kind::Restore, .what = key, .held = std::move(held)});
}

// One snapshot key: a plain string as SET (or SETNX), which costs the target less than loading
// its payload; every other value, and an expired string, as RESTORE. A compressed string far
// longer than its payload is rebuilt from it, as long values are.
Error Syncer::restoreKey(RdbEntry& e) {
    const bool replace = replacesKeys();
    const uint64_t maxSet = std::min(kMaxHeldValue, longestArgument());
    auto isString = dumpedString(e.payload, stringValue_, maxSet);
    if (!isString.ok()) {
        stats_.keysFailed.fetch_add(1, std::memory_order_relaxed);
        logVerbatim("not restoring key \"" + printable(e.key) + "\": " + isString.err.msg);
        return {};
    }
    std::string at = std::to_string(e.expireMs);
    cmd_.clear();
    const bool live = e.expireMs < 0 || e.expireMs > nowMs();
    if (isString.value == PlainString::TooLong && live) {
        HeldPayload h{e.key, targetDb_, e.expireMs, std::move(e.payload), {}};
        return rebuildPayload(
            h, "a string longer than " + std::to_string(maxSet) + " bytes in a smaller payload");
    }
    if (isString.value == PlainString::Read && live) {
        // Without REPLACE an existing key stays, as RESTORE would leave it, and its refusal is
        // counted; SETNX says so in three arguments, which costs the target as little as SET.
        std::vector<std::string_view> args{replace || e.expireMs >= 0 ? "SET" : "SETNX", e.key,
                                           stringValue_};
        if (e.expireMs >= 0) args.insert(args.end(), {"PXAT", at});
        if (!replace && e.expireMs >= 0) args.push_back("NX");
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
    const size_t heldNow = cluster_ ? cluster_->heldBytes() : target_->heldBytes();
    if (holdPayloads_ && heldNow + e.payload.size() <= kMaxHeldBytes) {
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
