// Build and run: scripts/fuzz.sh [seconds] (all targets), or by hand as node_fuzz.cpp says.
// Run: build-fuzz/mapping_fuzz -close_fd_mask=2 fuzz/corpus/mapping
// Run with -close_fd_mask=2: every malformed field is logged to fd 2.

#include "check.h"
#include "context.h"

#include "text.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view content(reinterpret_cast<const char*>(data), size);
    Context ctx;
    loadFromMap(content, ctx);
    // Each pair came from one white-space separated field holding exactly one '>'.
    size_t fields = splitFields(content).size();
    if (ctx.fromMap.size() > fields) __builtin_trap();
    for (const auto& [from, to] : ctx.fromMap) {
        if (from.find('>') != std::string::npos || to.find('>') != std::string::npos)
            __builtin_trap();
        if (splitFields(from + ">" + to).size() != 1) __builtin_trap();
    }
    return 0;
}
