/*
 * Fits DUMP payloads to a target that reads an older snapshot format or lacks vector sets.
 * adaptPayload() checks the payload, then picks the mildest change that works: none, a new footer,
 * or the value rewritten in a type the target has. PayloadAdapter::adapt() wraps it for one
 * target, turning the outcome into a fate for the key, counting it and logging each kind of change
 * once. The payload is edited in place, so after a successful call the caller sends the same
 * string.
 */
#include "snapshot/payload_compat.h"

#include <cctype>
#include <chrono>

#include "escape.h"
#include "log.h"
#include "snapshot/dump_payload.h"
#include "snapshot/payload_rewrite.h"
#include "snapshot/rdb_format.h"
#include "snapshot/value_walker.h"
#include "status/stats.h"

namespace {

PayloadAdaptation only(PayloadChange change) {
    PayloadAdaptation a;
    a.change = change;
    return a;
}

// The first test is a range over type numbers, so a type numbered between its two bounds counts as
// well.
bool hasFieldTtls(uint8_t type) {
    return (type >= kRdbHashMetadataPreGa && type <= kRdbHashListpackEx) || type == kRdbValkeyHash2;
}

Result<PayloadAdaptation> rewriteHash(std::string& payload, int targetVersion, int64_t nowMs) {
    auto h = hashForFormat(payload, targetVersion, nowMs);
    if (!h.ok()) return {{}, h.err};
    PayloadAdaptation a = only(PayloadChange::Reencoded);
    a.fieldTtlsDropped = h.value.ttlsDropped;
    a.fieldsExpired = h.value.expired;
    // With no field left there is no hash to send: the payload stays as it was and the change
    // becomes Expired. The counts are filled in before this return so the caller can still report
    // them.
    if (h.value.fields == 0) {
        a.change = PayloadChange::Expired;
        return {a, {}};
    }
    payload = std::move(h.value.value);
    // The footer goes on last because its checksum covers the value and the version before it.
    appendDumpFooter(payload, targetVersion);
    return {a, {}};
}

Result<PayloadAdaptation> reencode(std::string& payload, uint8_t type, int targetVersion,
                                   int64_t nowMs) {
    if (hasFieldTtls(type)) return rewriteHash(payload, targetVersion, nowMs);
    Result<std::string> r;
    if (type == kRdbSetListpack) {
        r = setAsPlainSet(payload);
    } else if (type == kRdbStreamListpacks3 && formatHasType(targetVersion, kRdbStreamListpacks2)) {
        r = streamInSecondForm(payload);
    } else {
        return {only(PayloadChange::Unknown), {}};
    }
    if (!r.ok()) return {{}, r.err};
    payload = std::move(r.value);
    appendDumpFooter(payload, targetVersion);
    return {only(PayloadChange::Reencoded), {}};
}

}  // namespace

Result<PayloadAdaptation> adaptPayload(std::string& payload, const PayloadTarget& target,
                                       int64_t nowMs) {
    int version = 0;
    // This comes first because the steps below rely on its length check, among them the resize
    // that cuts off the footer.
    if (Error e = checkDumpPayload(payload, &version)) return {{}, e};
    std::optional<uint8_t> type = dumpValueType(payload);
    // Tested before the versions, so a target without vector sets gets Unsupported even if it
    // reads the payload's format.
    if (!target.vectorSets && moduleTypeOf(payload) == "vectorset")
        return {PayloadAdaptation{PayloadChange::Unsupported, 0, 0, "vector set"}, {}};
    // A target version of 0 or less turns format adaptation off.
    if (target.version <= 0 || formatReads(target.version, version))
        return {only(PayloadChange::None), {}};
    if (!type) return {only(PayloadChange::Unknown), {}};
    if (formatHasType(target.version, *type)) {
        // The value bytes stay as they are, but the checksum also covers the version, so the whole
        // 10-byte footer is replaced.
        payload.resize(payload.size() - kDumpFooterBytes);
        appendDumpFooter(payload, target.version);
        return {only(PayloadChange::Relabelled), {}};
    }
    return reencode(payload, *type, target.version, nowMs);
}

// There is one flag for each kind of change, indexed by its enum value, so a long run logs a kind
// once and not for every key.
void PayloadAdapter::sayOnce(PayloadChange change, const char* why) {
    bool& said = said_[static_cast<int>(change)];
    if (said) return;
    said = true;
    logf("target %s reads snapshot format %d: %s", printable(addr_).c_str(), target_.version, why);
}

Result<PayloadFate> PayloadAdapter::adapt(std::string& payload, std::string_view key) {
    // The clock is read once per payload, so its fields are all judged against the same moment.
    int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    auto r = adaptPayload(payload, target_, now);
    // adaptPayload() does not know the key, so it is added to the message here. The Send beside an
    // error carries no meaning; callers look at the error first.
    if (!r.ok()) return {PayloadFate::Send, Error{"key " + printable(key) + ": " + r.err.msg}};
    const PayloadAdaptation& a = r.value;
    switch (a.change) {
        case PayloadChange::None:
            return {PayloadFate::Send, {}};
        case PayloadChange::Relabelled:
            sayOnce(a.change, "payloads of types it knows carry its format's version");
            break;
        case PayloadChange::Reencoded:
            sayOnce(a.change, "values of types it lacks are rewritten in types it has");
            break;
        // The payload goes out unchanged and is not counted as adapted.
        case PayloadChange::Unknown:
            sayOnce(a.change, "values of types it lacks and we cannot rewrite go as they are");
            return {PayloadFate::Send, {}};
        case PayloadChange::Expired:
            stats_.hashFieldsExpired.fetch_add(a.fieldsExpired, std::memory_order_relaxed);
            return {PayloadFate::Expired, {}};
        case PayloadChange::Unsupported:
            declareTypeLacking(stats_, key, a.lackedType);
            return {PayloadFate::Unsupported, {}};
    }
    // Only Relabelled and Reencoded get here, since the other cases return from the switch.
    stats_.payloadsAdapted.fetch_add(1, std::memory_order_relaxed);
    stats_.hashFieldsExpired.fetch_add(a.fieldsExpired, std::memory_order_relaxed);
    if (a.fieldTtlsDropped > 0)
        declareFieldTtlsDropped(stats_, key, a.fieldTtlsDropped, "value rewritten");
    return {PayloadFate::Send, {}};
}

bool isRestoreCommand(std::string_view name) {
    // Only a is converted to upper case, so b has to be given in capitals: "restore" matches
    // "RESTORE". The cast is needed because toupper() is undefined for negative char values.
    auto same = [](std::string_view a, std::string_view b) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (std::toupper(static_cast<unsigned char>(a[i])) != b[i]) return false;
        return true;
    };
    return same(name, "RESTORE") || same(name, "RESTORE-ASKING");
}
