// Build and run: scripts/fuzz.sh 60 checkpoint_fuzz
// The input is a checkpoint value as the target holds it; a restarted tool reads it back. The
// same bytes as a key's name, and split at NULs as a hash's fields and values, are also what
// verify and cleanup tell the tool's own keys by.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "keys/own_keys.h"
#include "target/checkpoint.h"
#include "text.h"
#include "wire/hash_slot.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view value(reinterpret_cast<const char*>(data), size);
    // A name of the tool's shapes is exactly the one the tool makes for what it names.
    const OwnKeyName own = parseOwnKeyName(value);
    switch (own.kind) {
        case OwnKeyName::Kind::User:
            break;
        case OwnKeyName::Kind::Checkpoint:
            if (checkpointKey(own.source) != value) __builtin_trap();
            break;
        case OwnKeyName::Kind::SlotCheckpoint:
            if (slotCheckpointKey(own.source, own.slot) != value) __builtin_trap();
            break;
        case OwnKeyName::Kind::Temporary:
            if (temporaryKey(own.key) != value || keyHashSlot(value) != own.slot) __builtin_trap();
            break;
    }
    std::vector<std::string> parts = splitAll(value, '\0');
    std::vector<std::string_view> fields(parts.begin(), parts.end());
    (void)isCheckpointHash(fields);
    auto c = parseCheckpoint(value);
    if (!c.ok()) return 0;
    // Whatever parses is exactly what the tool writes for it.
    if (formatCheckpoint(c.value) != value) __builtin_trap();
    return 0;
}
