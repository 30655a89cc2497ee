#include "keys/own_keys.h"

#include <array>
#include <mutex>

#include "wire/hash_slot.h"

std::string checkpointKey(std::string_view source) {
    std::string key(kInternalKeyPrefix);
    key += "ckpt:";
    key += source;
    return key;
}

uint32_t tagOfSlot(int slot) {
    static std::array<uint32_t, kClusterSlots> tags;
    static std::once_flag built;
    std::call_once(built, [] {
        tags.fill(UINT32_MAX);
        int missing = kClusterSlots;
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
    std::string key(kInternalKeyPrefix);
    key += "ckpt:{";
    key += std::to_string(tagOfSlot(slot));
    key += "}:";
    key += source;
    return key;
}

std::string movesKey() {
    std::string key(kInternalKeyPrefix);
    key += "moves";
    return key;
}

std::string temporaryKey(std::string_view key) {
    std::string tmp(kInternalKeyPrefix);
    tmp += "tmp:{";
    tmp += std::to_string(tagOfSlot(keyHashSlot(key)));
    tmp += "}:";
    tmp += key;
    return tmp;
}
