#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "result.h"

// What an older target needed done to a payload before it would restore it.
enum class PayloadChange {
    None,        // the target reads the payload's format as it is
    Relabelled,  // only the footer's version: the value's type is one the target knows
    Reencoded,   // the value rewritten in a type the target knows, with the same content
    Unknown,     // a type the target cannot read and we cannot rewrite; sent as it is
    Expired,     // a hash whose every field's expiry had passed: nothing left to restore
};

struct PayloadAdaptation {
    PayloadChange change = PayloadChange::None;
    uint64_t fieldTtlsDropped = 0;  // hash fields copied without their expiry
    uint64_t fieldsExpired = 0;     // hash fields left out: their expiry had passed
};

// The snapshot format version a server release reads and writes ("7.0.15" → 10), from the
// redis_version its INFO reports; 0 when the release is not one we know.
int rdbVersionOfRelease(std::string_view release);

// The oldest snapshot format version that has the value type; 0 for no type of the format.
int firstVersionWithType(uint8_t type);

// Makes a complete DUMP payload restorable on a target whose format version is
// targetVersion (0: unknown, left alone). A server refuses any payload whose footer version
// is newer than its own, though the values of most types are written the same way in every
// version that has the type: those only get the target's version in the footer. Types the
// target lacks are rewritten: a packed set as a plain one, a third-form stream without the
// consumers' active times (the target takes their seen times), and a hash with field expiry,
// for a target that has none, as a plain hash whose fields keep no expiry (fields already
// expired at nowMs are left out). Anything else is left for the target to refuse.
[[nodiscard]] Result<PayloadAdaptation> adaptPayload(std::string& payload, int targetVersion,
                                                     int64_t nowMs);

struct Stats;

// Adapts the payloads bound for one target, counting what it changed and saying once per
// kind of change why.
class PayloadAdapter {
  public:
    PayloadAdapter(int targetVersion, std::string target, Stats& stats)
        : targetVersion_(targetVersion), target_(std::move(target)), stats_(stats) {}

    // False when nothing is left to restore (a hash whose fields had all expired). An error
    // names the key; the payload is then left as it was.
    [[nodiscard]] Result<bool> adapt(std::string& payload, std::string_view key);

  private:
    void sayOnce(PayloadChange change, const char* why);

    int targetVersion_;
    std::string target_;
    Stats& stats_;
    bool said_[5] = {};
    bool saidTtls_ = false;
};

// RESTORE and RESTORE-ASKING, in any letter case: the commands that carry a payload.
bool isRestoreCommand(std::string_view name);
