// Build and run: scripts/fuzz.sh [seconds] (all targets), or by hand as node_fuzz.cpp says.
// Run: build-fuzz/dump_payload_fuzz fuzz/corpus/dump_payload

#include "snapshot/dump_payload.h"
#include "snapshot/payload_compat.h"
#include "snapshot/rdb_format.h"
#include "verify/value_content.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    ValueContent content;
    int version = -1;
    bool valid = !checkDumpPayload(bytes, &version);
    Error err = decodeDumpPayload(bytes, content);
    if (!err) content.finish();
    // A payload that decodes has passed the same checks.
    if (!err && !valid) __builtin_trap();
    if (size < kDumpFooterBytes) return 0;

    // Mutated payloads almost never keep their checksum: reseal the body with the footer's own
    // version, so the value decoder sees them.
    std::string body(bytes.substr(0, size - kDumpFooterBytes));
    int footerVersion = static_cast<uint8_t>(bytes[size - kDumpFooterBytes]) |
                        static_cast<uint8_t>(bytes[size - kDumpFooterBytes + 1]) << 8;
    appendDumpFooter(body, footerVersion);
    content.clear();
    err = decodeDumpPayload(body, content);
    if (!err) content.finish();
    const bool decodes = !err;

    // Made fit for each engine's release: a payload changed for a target is one it reads, and
    // one that decoded still decodes once rewritten.
    for (PayloadTarget target : {PayloadTarget{10}, PayloadTarget{11}, PayloadTarget{12, false},
                                 PayloadTarget{kRdbNewestValkey}}) {
        std::string p = body;
        auto r = adaptPayload(p, target, 1850000000000);
        if (!r.ok()) continue;
        const PayloadChange c = r.value.change;
        if (c != PayloadChange::Relabelled && c != PayloadChange::Reencoded) continue;
        if (checkDumpPayload(p)) __builtin_trap();
        if (!formatReads(target.version, dumpFooterVersion(p))) __builtin_trap();
        content.clear();
        if (decodes && c == PayloadChange::Reencoded && decodeDumpPayload(p, content))
            __builtin_trap();
    }
    return 0;
}
