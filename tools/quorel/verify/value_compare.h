#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// How a key on the target differs from the same key on the source; Extra: a key the target
// holds and the source does not.
enum class DiffKind : uint8_t { Missing, Type, Value, Expiry, Unreadable, Extra };
inline constexpr int kDiffKinds = 6;

// "missing", "type", "value", "expiry", "unreadable", "extra".
const char* diffKindName(DiffKind k);

struct Difference {
    DiffKind kind = DiffKind::Value;
    std::string reason;  // short and printable: outside text in it is escaped
};

// One side of a key as read: its DUMP payload and its PTTL answer.
struct KeySide {
    bool exists = false;  // DUMP gave a payload and PTTL did not call the key gone
    std::string_view payload;
    int64_t pttlMs = -1;  // -1: no expiry
};

// The first way the target's key differs from the source's: presence, type, value (by
// content, whatever the encodings), then expiry (within toleranceMs). Nothing when they agree
// or when the source no longer holds the key. Byte-equal payloads are equal without decoding.
std::optional<Difference> compareKey(const KeySide& src, const KeySide& dst, int64_t toleranceMs);

// Two DUMP payloads by content: list order, set and hash membership, sorted-set scores as
// numbers, hash field expiry within toleranceMs, streams without the times commands cannot
// reproduce, module values by their bytes. A payload that cannot be decoded is Unreadable.
std::optional<Difference> compareValues(std::string_view src, std::string_view dst,
                                        int64_t toleranceMs);
