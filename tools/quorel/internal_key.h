#pragma once

#include <string_view>

// The sync tool's own keys (checkpoints, temporary keys) start with a NUL byte, which no
// ordinary key name does; copies and verification both pass over them.
inline constexpr std::string_view kInternalKeyPrefix{"\0quorel:", 8};

inline bool isInternalKey(std::string_view key) {
    return key.substr(0, kInternalKeyPrefix.size()) == kInternalKeyPrefix;
}
