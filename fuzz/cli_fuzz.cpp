// Build and run: scripts/fuzz.sh [seconds] (all targets), or by hand as node_fuzz.cpp says.
// Run: build-fuzz/cli_fuzz fuzz/corpus/cli
// Input: the manager's words after the program name, NUL-separated.

#include "cli.h"

#include "text.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> args = splitAll(bytes, '\0');
    ParseOutcome outcome = parseArgs(args);
    // The usage text is fixed, so no input can make it a fault.
    if (!outcome.error.empty()) __builtin_trap();
    if (outcome.matched && outcome.status != 0) __builtin_trap();
    for (const auto& [name, value] : outcome.params) {
        if (name.empty()) __builtin_trap();
        if (hasText(outcome.params, name)) (void)mapUsageError(textOf(outcome.params, name));
    }
    return 0;
}
