#include "copy/key_copy.h"

#include <algorithm>
#include <chrono>

#include "escape.h"
#include "log.h"
#include "resp.h"
#include "snapshot/dump_payload.h"
#include "snapshot/rdb_format.h"
#include "snapshot/value_decoder.h"
#include "snapshot/value_walker.h"
#include "status/stats.h"
#include "wire/hash_slot.h"

namespace {

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Notes a module value's type and lets its bytes go by.
struct ModuleTypeSink : ValueSink {
    std::string type;
    Error begin(ValueKind, uint8_t) override { return {}; }
    Error moduleValue(uint64_t id) override {
        type = moduleTypeName(id);
        return {};
    }
    Error moduleBytes(std::string_view) override { return {}; }
};

}  // namespace

// A string past --bigkeysize, or too long to hold or to send in one argument though its payload
// is not, is rebuilt from the payload, as long values are, unless no command could make it on
// the target: then RESTORE is the one way in.
Error KeyCopy::copy(RdbEntry& e, int64_t db) {
    if (gate_) gate_->admit(keyHashSlot(e.key), {e.key}, false);
    const bool big = e.payload.size() - kDumpFooterBytes > t_.bigKeyBytes;
    const uint64_t maxSet =
        big ? 0 : std::min({kMaxHeldValue, longestArgument(), t_.format.maxBulkBytes});
    uint64_t length = 0;
    auto isString = dumpedString(e.payload, stringValue_, maxSet, &length);
    if (!isString.ok()) {
        stats_.keysFailed.fetch_add(1, std::memory_order_relaxed);
        logVerbatim("not restoring key \"" + printable(e.key) + "\": " + isString.err.msg);
        return {};
    }
    const bool live = e.expireMs < 0 || e.expireMs > nowMs();
    if (isString.value == PlainString::Read && live) return setString(e, db);
    if (isString.value == PlainString::TooLong && live && length <= t_.format.maxBulkBytes) {
        HeldPayload h{e.key, db, e.expireMs, std::move(e.payload), {}};
        return rebuildPayload(
            h,
            big ? "value larger than " + std::to_string(t_.bigKeyBytes) + " bytes"
                : "a string longer than " + std::to_string(maxSet) + " bytes in a smaller payload");
    }
    return restorePayload(
        e, db, isString.value == PlainString::Not ? std::nullopt : std::optional(length), live);
}

// stringValue_ as the value of e's key. Without REPLACE an existing key stays, as RESTORE
// would leave it, and its refusal is counted; SETNX says so in three arguments, which costs the
// target as little as SET.
Error KeyCopy::setString(const RdbEntry& e, int64_t db) {
    const std::string at = std::to_string(e.expireMs);
    std::vector<std::string_view> args{replace_ || e.expireMs >= 0 ? "SET" : "SETNX", e.key,
                                       stringValue_};
    if (e.expireMs >= 0) args.insert(args.end(), {"PXAT", at});
    if (!replace_ && e.expireMs >= 0) args.push_back("NX");
    cmd_.clear();
    appendCommand(cmd_, args);
    if (stringValue_.capacity() > kPieceBytes) std::string().swap(stringValue_);
    return sendRestore(e.key, db);
}

// e's payload as RESTORE, or where the target cannot take it so, rebuilt as commands; a plain
// string gives its length.
Error KeyCopy::restorePayload(RdbEntry& e, int64_t db, std::optional<uint64_t> stringLength,
                              bool live) {
    int footer = dumpFooterVersion(e.payload);
    const bool newer = t_.version > 0 && !formatReads(t_.version, footer);
    // No argument longer than the target's limit reaches it.
    const bool tooLong = e.payload.size() > t_.format.maxBulkBytes;
    if (!live && tooLong) return sendExpired(e.key, db, e.expireMs);
    if (stringLength && tooLong) {
        failStringTooLong(e.key, *stringLength);
        return {};
    }
    if (newer || tooLong) {
        // Left as it was by the adapter: a format the target lacks, sent as commands instead.
        HeldPayload h{e.key, db, e.expireMs, std::move(e.payload), {}};
        return rebuildPayload(h, newer ? "a payload of format version " + std::to_string(footer) +
                                             ", which the target does not read"
                                       : "a payload longer than the target's proto-max-bulk-len");
    }
    // RESTORE reads a ttl of 0 as "no expiry"; a key that expired at the epoch must not come
    // back as a persistent one.
    std::string ttl = e.expireMs < 0 ? "0" : std::to_string(std::max<int64_t>(e.expireMs, 1));
    std::vector<std::string_view> args{"RESTORE", e.key, ttl, e.payload, "ABSTTL"};
    // A second copy lands on the first one's keys.
    if (replace_) args.push_back("REPLACE");
    cmd_.clear();
    appendCommand(cmd_, args);
    std::shared_ptr<HeldPayload> held;
    if (t_.holdPayloads && target_.heldBytes() + e.payload.size() <= kMaxHeldBytes) {
        held = std::make_shared<HeldPayload>(
            HeldPayload{e.key, db, e.expireMs, std::move(e.payload), {}});
    }
    return sendRestore(e.key, db, std::move(held));
}

// A value too large for one RESTORE goes as bounded batches of commands, streamed as the
// parser reads it.
Error KeyCopy::copyLarge(const RdbEntryHeader& h, int64_t db, LargeValue& v) {
    if (gate_) gate_->admit(keyHashSlot(h.key), {h.key}, false);
    if (v.type() == kRdbModule2) return passLargeModule(h, v);
    RebuildSink::Options o = rebuildOptions(h.expireMs);
    if (h.expireMs >= 0 && h.expireMs <= o.nowMs) return restoreExpired(h, db, v);
    RebuildSink sink(h.key, o, emitFor(h.key, db), target_.longArguments(h.key, db));
    if (auto err = v.decode(sink)) return err;
    countRebuilt(h.key, sink, "value larger than " + std::to_string(t_.bigKeyBytes) + " bytes");
    return {};
}

// No command rebuilds a module value: one too large to hold is counted failed, or declared when
// the target lacks its type.
Error KeyCopy::passLargeModule(const RdbEntryHeader& h, LargeValue& v) {
    ModuleTypeSink sink;
    if (auto err = v.decode(sink)) return err;
    stats_.keysFailed.fetch_add(1, std::memory_order_relaxed);
    if (sink.type == "vectorset" && !t_.payloads().vectorSets) {
        declareTypeLacking(stats_, h.key, "vector set");
        return {};
    }
    std::string msg = "restore key \"" + printable(h.key) + "\" failed: a value of module type " +
                      printable(sink.type) + " larger than " + std::to_string(t_.bigKeyBytes) +
                      " bytes, which no command rebuilds";
    logVerbatim(msg);
    stats_.setLastError(std::move(msg));
    return {};
}

// An expired value is not built: a RESTORE of an empty string with the same expiry has the
// target do and answer what it does for any expired key it is handed.
Error KeyCopy::restoreExpired(const RdbEntryHeader& h, int64_t db, LargeValue& v) {
    if (auto err = v.skip()) return err;
    return sendExpired(h.key, db, h.expireMs);
}

Error KeyCopy::sendExpired(const std::string& key, int64_t db, int64_t expireMs) {
    std::string payload(2, '\0');  // the string type and a length of 0
    appendDumpFooter(payload, t_.version > 0 ? t_.version : 6);
    std::string ttl = std::to_string(std::max<int64_t>(expireMs, 1));
    cmd_.clear();
    std::vector<std::string_view> args{"RESTORE", key, ttl, payload, "ABSTTL"};
    if (replace_) args.push_back("REPLACE");
    appendCommand(cmd_, args);
    return sendRestore(key, db);
}

// Sends cmd_, which puts key in place, answered like a RESTORE of it.
Error KeyCopy::sendRestore(const std::string& key, int64_t db, std::shared_ptr<HeldPayload> held) {
    return target_.sendKey({key, db, cmd_, Pending::Kind::Restore, std::move(held)});
}

// A whole payload the target cannot take as it is, decoded into commands; one it cannot be
// decoded either is counted failed with the reason why it was not restored.
Error KeyCopy::rebuildPayload(const HeldPayload& h, const std::string& why) {
    RebuildSink sink(h.key, rebuildOptions(h.expireMs), emitFor(h.key, h.db),
                     target_.longArguments(h.key, h.db));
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

Error KeyCopy::rebuildRefused(bool untilNone) {
    if (!t_.holdPayloads) return {};
    for (;;) {
        auto refused = target_.takeRefused();
        if (refused.empty()) return {};
        for (const auto& h : refused) {
            if (auto err =
                    rebuildPayload(*h, "the target refused its payload (" + h->refusal + ")"))
                return err;
        }
        if (!untilNone) return {};
        if (auto err = target_.drain()) return err;
    }
}

RebuildSink::Options KeyCopy::rebuildOptions(int64_t expireMs) const {
    RebuildSink::Options o;
    o.replace = replace_;
    o.fieldExpiry = formatHasFieldExpiry(t_.version);
    o.expireMs = expireMs;
    o.nowMs = nowMs();
    o.maxStringBytes = t_.format.maxBulkBytes;
    o.maxLongArgument = longestArgument();
    return o;
}

// Sends a rebuilt value's commands; key must outlive the sink. The temporary key shares the
// key's slot, so the key places every command.
RebuildSink::Emit KeyCopy::emitFor(const std::string& key, int64_t db) {
    return [this, &key, db](std::span<const std::string_view> argv) -> Error {
        cmd_.clear();
        appendCommand(cmd_, std::vector<std::string_view>(argv.begin(), argv.end()));
        // The rename that puts the value in place answers for the key as RESTORE would.
        bool putsInPlace = argv[0] == "RENAME" || argv[0] == "RENAMENX";
        Pending::Kind kind = putsInPlace ? Pending::Kind::Restore : Pending::Kind::Rebuild;
        return target_.sendKey({key, db, cmd_, kind});
    };
}

// One line and the counters for a value the sink rebuilt, or left unbuilt as too long a string.
void KeyCopy::countRebuilt(const std::string& key, const RebuildSink& sink,
                           const std::string& why) {
    if (sink.stringTooLong() > 0) {
        failStringTooLong(key, sink.stringTooLong());
        return;
    }
    stats_.keysRebuilt.fetch_add(1, std::memory_order_relaxed);
    logf("key \"%s\": %s, rebuilt as %llu commands", printable(key).c_str(), printable(why).c_str(),
         static_cast<unsigned long long>(sink.commands()));
    if (sink.fieldTtlsDropped() > 0)
        declareFieldTtlsDropped(stats_, key, sink.fieldTtlsDropped(), "value rebuilt as commands");
    stats_.hashFieldsExpired.fetch_add(sink.fieldsExpired(), std::memory_order_relaxed);
}

// No command makes a string longer than the target's limit, and its payload passes it too.
void KeyCopy::failStringTooLong(const std::string& key, uint64_t length) {
    stats_.keysFailed.fetch_add(1, std::memory_order_relaxed);
    std::string msg = "restore key \"" + printable(key) + "\" failed: a string of " +
                      std::to_string(length) +
                      " bytes, longer than the target's proto-max-bulk-len (" +
                      std::to_string(t_.format.maxBulkBytes) + ")";
    logVerbatim(msg);
    stats_.setLastError(std::move(msg));
}
