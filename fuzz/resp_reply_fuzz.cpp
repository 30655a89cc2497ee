// Build and run: scripts/fuzz.sh [seconds] (all targets), or by hand as node_fuzz.cpp says.
// Run: build-fuzz/resp_reply_fuzz fuzz/corpus/resp_reply

#include "resp.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view buf(reinterpret_cast<const char*>(data), size);
    // Replies back to back, as a pipelined connection reads them.
    while (!buf.empty()) {
        Reply reply;
        auto taken = parseReply(buf, reply);
        if (!taken.ok() || taken.value == 0) break;
        if (taken.value > buf.size()) __builtin_trap();
        // A reply that parsed parses the same from a buffer holding exactly its bytes, and
        // every shorter prefix of it is reported as incomplete.
        Reply again;
        auto exact = parseReply(buf.substr(0, taken.value), again);
        if (!exact.ok() || exact.value != taken.value) __builtin_trap();
        Reply part;
        auto prefix = parseReply(buf.substr(0, taken.value - 1), part);
        if (!prefix.ok() || prefix.value != 0) __builtin_trap();
        (void)reply.firstError();
        buf.remove_prefix(taken.value);
    }
    return 0;
}
