// Build and run: scripts/fuzz.sh 60 checkpoint_fuzz
// The input is a checkpoint value as the target holds it; a restarted tool reads it back.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "target/checkpoint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view value(reinterpret_cast<const char*>(data), size);
    auto c = parseCheckpoint(value);
    if (!c.ok()) return 0;
    // Whatever parses is exactly what the tool writes for it.
    if (formatCheckpoint(c.value) != value) __builtin_trap();
    return 0;
}
