#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "result.h"

// What a target needed done to a payload before it would restore it.
enum class PayloadChange {
    None,         // the target reads the payload's format as it is
    Relabelled,   // only the footer's version: the value's type is one the target knows
    Reencoded,    // the value rewritten in a type the target knows, with the same content
    Unknown,      // a type the target cannot read and we cannot rewrite; sent as it is
    Expired,      // a hash whose every field's expiry had passed: nothing left to restore
    Unsupported,  // a type the target lacks and no command can make there: not to be sent
};

struct PayloadAdaptation {
    PayloadChange change = PayloadChange::None;
    uint64_t fieldTtlsDropped = 0;  // hash fields copied without their expiry
    uint64_t fieldsExpired = 0;     // hash fields left out: their expiry had passed
    std::string lackedType;         // Unsupported: the type's name
};

// What a target reads of payloads.
struct PayloadTarget {
    int version = 0;         // the snapshot format of its engine and release; 0 when unknown
    bool vectorSets = true;  // it has Redis 8's vector set type
};

// Makes a complete DUMP payload restorable on a target (version 0: unknown, left alone). A
// server refuses a payload whose footer names a format it does not read: a newer one, or the
// other engine's (Valkey reads Redis's formats up to 11 and its own from 80, Redis none of
// Valkey's), though the values of most types are written the same way in every format that has
// the type: those only get the target's version in the footer. Types the target lacks are
// rewritten: a packed set as a plain one, a third-form stream without the consumers' active
// times (the target takes their seen times), a hash with field expiry in the other engine's
// form, or for a target that has no field expiry as a plain hash whose fields keep no expiry
// (fields already expired at nowMs are left out). A vector set for a target without the type
// is Unsupported. Anything else is left for the target to refuse.
[[nodiscard]] Result<PayloadAdaptation> adaptPayload(std::string& payload,
                                                     const PayloadTarget& target, int64_t nowMs);

struct Stats;

// What becomes of a payload bound for the target.
enum class PayloadFate {
    Send,         // as it now is
    Expired,      // nothing is left of it to restore
    Unsupported,  // of a type the target lacks: declared and counted, not sent
};

// Adapts the payloads bound for one target, counting what it changed, naming each key whose
// value the target cannot hold whole, and saying once per kind of change why.
class PayloadAdapter {
  public:
    PayloadAdapter(PayloadTarget target, std::string addr, Stats& stats)
        : target_(target), addr_(std::move(addr)), stats_(stats) {}

    // An error names the key; the payload is then left as it was.
    [[nodiscard]] Result<PayloadFate> adapt(std::string& payload, std::string_view key);
    const PayloadTarget& target() const { return target_; }

  private:
    void sayOnce(PayloadChange change, const char* why);

    PayloadTarget target_;
    std::string addr_;
    Stats& stats_;
    bool said_[6] = {};
};

// RESTORE and RESTORE-ASKING, in any letter case: the commands that carry a payload.
bool isRestoreCommand(std::string_view name);
