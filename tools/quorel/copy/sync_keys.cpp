// One snapshot key on its way to the target: a plain string as SET, other values as RESTORE
// (adapted to the target's format where needed), and values too large or too new for that
// rebuilt as commands.

#include <algorithm>
#include <chrono>

#include "commands/stream_command.h"
#include "copy/syncer.h"
#include "escape.h"
#include "log.h"
#include "snapshot/dump_payload.h"
#include "snapshot/rebuild_sink.h"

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
    countRebuilt(h.key, sink, "value larger than " + std::to_string(bigKeyBytes_) + " bytes");
    return {};
}

// One line and the counters for a value the sink rebuilt, or left unbuilt as too long a string.
void Syncer::countRebuilt(const std::string& key, const RebuildSink& sink, const std::string& why) {
    if (sink.stringTooLong() > 0) {
        failStringTooLong(key, sink.stringTooLong());
        return;
    }
    stats_.keysRebuilt.fetch_add(1, std::memory_order_relaxed);
    logf("key \"%s\": %s, rebuilt as %llu commands", printable(key).c_str(), printable(why).c_str(),
         static_cast<unsigned long long>(sink.commands()));
    stats_.hashFieldTtlsDropped.fetch_add(sink.fieldTtlsDropped(), std::memory_order_relaxed);
    stats_.hashFieldsExpired.fetch_add(sink.fieldsExpired(), std::memory_order_relaxed);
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

// No command makes a string longer than the target's limit, and its payload passes it too.
void Syncer::failStringTooLong(const std::string& key, uint64_t length) {
    stats_.keysFailed.fetch_add(1, std::memory_order_relaxed);
    std::string msg = "restore key \"" + printable(key) + "\" failed: a string of " +
                      std::to_string(length) +
                      " bytes, longer than the target's proto-max-bulk-len (" +
                      std::to_string(format_.maxBulkBytes) + ")";
    logVerbatim(msg);
    stats_.setLastError(std::move(msg));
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
    countRebuilt(h.key, sink, why);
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
    return sendExpired(h.key, h.expireMs);
}

Error Syncer::sendExpired(const std::string& key, int64_t expireMs) {
    std::string payload(2, '\0');  // the string type and a length of 0
    appendDumpFooter(payload, targetVersion_ > 0 ? targetVersion_ : 6);
    std::string ttl = std::to_string(std::max<int64_t>(expireMs, 1));
    cmd_.clear();
    std::vector<std::string_view> args{"RESTORE", key, ttl, payload, "ABSTTL"};
    if (replacesKeys()) args.push_back("REPLACE");
    appendCommand(cmd_, args);
    return sendRestoreCommand(key);
}

// Sends cmd_, which puts key in place, answered like a RESTORE of it.
Error Syncer::sendRestoreCommand(const std::string& key, std::shared_ptr<HeldPayload> held) {
    if (cluster_) return cluster_->restore(key, cmd_, std::move(held));
    return target_->send(cmd_,
                         {.kind = Pending::Kind::Restore, .what = key, .held = std::move(held)});
}

// One snapshot key: a plain string as SET (or SETNX), which costs the target less than loading
// its payload; every other value, and an expired string, as RESTORE. A string past
// --bigkeysize, or too long to hold or to send in one argument though its payload is not, is
// rebuilt from the payload, as long values are, unless no command could make it on the
// target: then RESTORE is the one way in.
Error Syncer::restoreKey(RdbEntry& e) {
    const bool big = e.payload.size() - kDumpFooterBytes > bigKeyBytes_;
    const uint64_t maxSet =
        big ? 0 : std::min({kMaxHeldValue, longestArgument(), format_.maxBulkBytes});
    uint64_t length = 0;
    auto isString = dumpedString(e.payload, stringValue_, maxSet, &length);
    if (!isString.ok()) {
        stats_.keysFailed.fetch_add(1, std::memory_order_relaxed);
        logVerbatim("not restoring key \"" + printable(e.key) + "\": " + isString.err.msg);
        return {};
    }
    const bool live = e.expireMs < 0 || e.expireMs > nowMs();
    if (isString.value == PlainString::Read && live) return setString(e);
    if (isString.value == PlainString::TooLong && live && length <= format_.maxBulkBytes) {
        HeldPayload h{e.key, targetDb_, e.expireMs, std::move(e.payload), {}};
        return rebuildPayload(
            h,
            big ? "value larger than " + std::to_string(bigKeyBytes_) + " bytes"
                : "a string longer than " + std::to_string(maxSet) + " bytes in a smaller payload");
    }
    return restorePayload(
        e, isString.value == PlainString::Not ? std::nullopt : std::optional(length), live);
}

// stringValue_ as the value of e's key.
Error Syncer::setString(const RdbEntry& e) {
    // Without REPLACE an existing key stays, as RESTORE would leave it, and its refusal is
    // counted; SETNX says so in three arguments, which costs the target as little as SET.
    const bool replace = replacesKeys();
    const std::string at = std::to_string(e.expireMs);
    std::vector<std::string_view> args{replace || e.expireMs >= 0 ? "SET" : "SETNX", e.key,
                                       stringValue_};
    if (e.expireMs >= 0) args.insert(args.end(), {"PXAT", at});
    if (!replace && e.expireMs >= 0) args.push_back("NX");
    cmd_.clear();
    appendCommand(cmd_, args);
    if (stringValue_.capacity() > kPieceBytes) std::string().swap(stringValue_);
    return sendRestoreCommand(e.key);
}

// e's payload as RESTORE, or where the target cannot take it so, rebuilt as commands; a plain
// string gives its length.
Error Syncer::restorePayload(RdbEntry& e, std::optional<uint64_t> stringLength, bool live) {
    int footer = dumpFooterVersion(e.payload);
    const bool newer = targetVersion_ > 0 && footer > targetVersion_;
    // No argument longer than the target's limit reaches it.
    const bool tooLong = e.payload.size() > format_.maxBulkBytes;
    if (!live && tooLong) return sendExpired(e.key, e.expireMs);
    if (stringLength && tooLong) {
        failStringTooLong(e.key, *stringLength);
        return {};
    }
    if (newer || tooLong) {
        // Left as it was by the adapter: a format the target lacks, sent as commands instead.
        HeldPayload h{e.key, targetDb_, e.expireMs, std::move(e.payload), {}};
        return rebuildPayload(h, newer ? "a payload of format version " + std::to_string(footer) +
                                             ", newer than the target's"
                                       : "a payload longer than the target's proto-max-bulk-len");
    }
    // RESTORE reads a ttl of 0 as "no expiry"; a key that expired at the epoch must not come
    // back as a persistent one.
    std::string ttl = e.expireMs < 0 ? "0" : std::to_string(std::max<int64_t>(e.expireMs, 1));
    std::vector<std::string_view> args{"RESTORE", e.key, ttl, e.payload, "ABSTTL"};
    // A second copy lands on the first one's keys.
    if (replacesKeys()) args.push_back("REPLACE");
    cmd_.clear();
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
