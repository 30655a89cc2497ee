/*
 * Builds the names of the tool's own keys and recognises them again. Builders and parser share
 * tagOfSlot, so a slot's tag has exactly one accepted spelling, and a name that differs from it
 * stays a user's key. Changing a builder's format means changing parseOwnKeyName with it.
 */
#include "keys/own_keys.h"

#include <array>
#include <mutex>

#include "host_port.h"
#include "numbers.h"
#include "wire/hash_slot.h"

namespace {

// "{<tag>}:" at the start of rest, the tag canonical for the slot of what follows it; the slot,
// or -1 with rest unchanged.
int takeSlotTag(std::string_view& rest, bool tagOfFollowing) {
    // The shortest tag is four characters, such as "{0}:".
    if (rest.size() < 4 || rest[0] != '{') return -1;
    const size_t close = rest.find('}');
    if (close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != ':')
        return -1;
    const std::string_view digits = rest.substr(1, close - 1);
    // Leading zeros are refused, so "{007}:" is no second spelling of "{7}:".
    if (digits.empty() || digits.size() > 6 || (digits.size() > 1 && digits[0] == '0') ||
        digits.find_first_not_of("0123456789") != std::string_view::npos)
        return -1;
    auto n = parseInt(digits, 0, 999999);
    if (!n.ok()) return -1;
    const std::string_view after = rest.substr(close + 2);
    // A temporary key's slot comes from the key after the tag, a checkpoint's from the tag's own
    // digits.
    const int slot = tagOfFollowing ? keyHashSlot(after) : keyHashSlot(digits);
    // Many numbers hash to the same slot; only the smallest, the one the builders write, is
    // accepted.
    if (tagOfSlot(slot) != static_cast<uint32_t>(n.value)) return -1;
    rest = after;
    return slot;
}

// A source as the tool names its checkpoints after it: an address it could connect to, in
// printable ASCII, never beginning with the brace of a slot's tag.
bool isSourceName(std::string_view s) {
    if (s.empty() || s[0] == '{') return false;
    for (char c : s) {
        // Bytes from 0x80 up fail whether char is signed (negative, below 0x21) or unsigned (above
        // 0x7e).
        if (c < 0x21 || c > 0x7e) return false;
    }
    return splitHostPort(s).ok();
}

}  // namespace

std::string checkpointKey(std::string_view source) {
    std::string key(kCheckpointPrefix);
    key += source;
    return key;
}

// The slot must lie in 0 to 16383, as it indexes the table unchecked. The first call builds the
// table, and call_once makes other threads wait for it.
uint32_t tagOfSlot(int slot) {
    static std::array<uint32_t, kClusterSlots> tags;
    static std::once_flag built;
    std::call_once(built, [] {
        tags.fill(UINT32_MAX);
        int missing = kClusterSlots;
        // Counting upwards and keeping the first number to hit each slot makes every entry the
        // smallest.
        for (uint32_t n = 0; missing > 0; ++n) {
            int s = keyHashSlot(std::to_string(n));
            if (tags[s] == UINT32_MAX) {
                tags[s] = n;
                --missing;
            }
        }
    });
    return tags[static_cast<size_t>(slot)];
}

std::string slotCheckpointKey(std::string_view source, int slot) {
    std::string key(kCheckpointPrefix);
    key += "{";
    key += std::to_string(tagOfSlot(slot));
    key += "}:";
    key += source;
    return key;
}

// Cluster hashing uses the first brace pair, so the tag decides the slot even if key has braces of
// its own. RENAME in a cluster needs both names in one slot.
std::string temporaryKey(std::string_view key) {
    std::string tmp(kTemporaryPrefix);
    tmp += "{";
    tmp += std::to_string(tagOfSlot(keyHashSlot(key)));
    tmp += "}:";
    tmp += key;
    return tmp;
}

// The views in the result point into name, which must outlive it.
OwnKeyName parseOwnKeyName(std::string_view name) {
    OwnKeyName n;
    if (name.empty() || name[0] != '\0') return n;
    if (name == kMovesKey || name == kDivergencesKey) {
        n.kind = OwnKeyName::Kind::Shared;
        return n;
    }
    if (name.starts_with(kTemporaryPrefix)) {
        std::string_view rest = name.substr(kTemporaryPrefix.size());
        const int slot = takeSlotTag(rest, true);
        if (slot >= 0) n = {OwnKeyName::Kind::Temporary, {}, slot, rest};
        return n;
    }
    if (!name.starts_with(kCheckpointPrefix)) return n;
    std::string_view rest = name.substr(kCheckpointPrefix.size());
    const int slot = takeSlotTag(rest, false);
    // A malformed tag leaves rest beginning with "{", which isSourceName refuses, so the name
    // stays a user's key.
    if (!isSourceName(rest)) return n;
    n.kind = slot >= 0 ? OwnKeyName::Kind::SlotCheckpoint : OwnKeyName::Kind::Checkpoint;
    n.source = rest;
    n.slot = slot;
    return n;
}

bool isOwnKeyOf(const OwnKeyName& n, std::string_view source) {
    switch (n.kind) {
        case OwnKeyName::Kind::User:
            return false;
        case OwnKeyName::Kind::Temporary:
        case OwnKeyName::Kind::Shared:
            return true;
        case OwnKeyName::Kind::Checkpoint:
        case OwnKeyName::Kind::SlotCheckpoint:
            return n.source == source;
    }
    return false;
}
