// Build and run: scripts/fuzz.sh 60 client_list_fuzz
// The input is a CLIENT LIST answer as a target gives it; cutover and cleanup read the tool's
// copying connections out of it, and each run ends other runs' connections by it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "target/own_clients.h"

namespace {

// The bytes copyClientName keeps of a source's address as they are.
bool plain(std::string_view s) {
    for (char c : s) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == ':' || c == '-' || c == '_' || c == '[' || c == ']';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view list(reinterpret_cast<const char*>(data), size);
    for (const CopyingClient& c : listCopyingClients(list)) {
        // A connection found is named exactly as the tool names one.
        if (c.id.empty() || c.runId.size() != 16) __builtin_trap();
        if (c.name != "quorel-copy-" + c.source + "-" + c.runId) __builtin_trap();
        if (copyClientName(c.source, c.runId) != c.name && plain(c.source)) __builtin_trap();
        // It copies from the source its name holds, when that name went into it unchanged.
        if (plain(c.source) && !copiesFrom(c, c.source)) __builtin_trap();
    }
    (void)copyingClients(list, "127.0.0.1:7000", {CopyClients::Which::AllBut, "0123456789abcdef"});
    return 0;
}
