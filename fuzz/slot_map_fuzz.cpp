// Build and run: scripts/fuzz.sh [seconds] (all targets), or by hand as node_fuzz.cpp says.
// Run: build-fuzz/slot_map_fuzz fuzz/corpus/slot_map
// Input: a CLUSTER SLOTS reply in wire form, then the rest of the bytes as error-reply texts
// (one per line) for the redirect parser.

#include "resp.h"
#include "wire/slot_map.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    Reply reply;
    auto taken = parseReply(bytes, reply);
    if (taken.ok() && taken.value > 0) {
        auto map = SlotMap::parse(reply, "10.0.0.1");
        if (map.ok()) {
            int served = 0;
            for (int slot = 0; slot < kClusterSlots; ++slot) {
                const std::string* owner = map.value.ownerOf(slot);
                int index = map.value.ownerIndex(slot);
                if ((owner == nullptr) != (index < 0)) __builtin_trap();
                if (owner && *owner != map.value.masters()[static_cast<size_t>(index)])
                    __builtin_trap();
                served += owner != nullptr;
            }
            if (served + map.value.unserved() != kClusterSlots) __builtin_trap();
            if (map.value.ownerOf(-1) || map.value.ownerOf(kClusterSlots)) __builtin_trap();
        }
        bytes.remove_prefix(taken.value);
    }
    while (!bytes.empty()) {
        size_t nl = bytes.find('\n');
        std::string_view text = bytes.substr(0, nl);
        if (auto r = parseRedirect(text, "10.0.0.1"); r.ok()) {
            if (r.value.slot < 0 || r.value.slot >= kClusterSlots || r.value.addr.empty())
                __builtin_trap();
        }
        (void)infoField(text, "cluster_enabled");
        if (nl == std::string_view::npos) break;
        bytes.remove_prefix(nl + 1);
    }
    return 0;
}
