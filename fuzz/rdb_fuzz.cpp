// Build and run: scripts/fuzz.sh [seconds] (all targets), or by hand as node_fuzz.cpp says.
// Run: build-fuzz/rdb_fuzz fuzz/corpus/rdb

#include "snapshot/rdb.h"
#include "snapshot/snapshot_reader.h"
#include "verify/value_content.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

// Walks the snapshot twice: once capturing every value whole, once handing values past a small
// limit to the large-value path, which decodes every other one and skips the rest.
void parseWhole(std::string_view bytes) {
    ViewSource src(bytes);
    RdbParser parser(src);
    parser.setAuxHandler([](const std::string&, const std::string&) {});
    parser.setFunctionHandler([](std::string&&) { return Error{}; });
    uint64_t entries = 0;
    Error err = parser.parse([&](RdbEntry&& e) {
        ++entries;
        // Every captured payload carries the footer the parser appended.
        if (e.payload.size() < 11) __builtin_trap();
        return Error{};
    });
    (void)err;
    if (parser.bytesRead() > bytes.size()) __builtin_trap();
}

void parseLarge(std::string_view bytes) {
    ViewSource src(bytes);
    RdbParser parser(src);
    uint64_t handed = 0;
    ValueContent content;
    parser.setLargeValueHandler(16, [&](const RdbEntryHeader&, LargeValue& v) {
        if (++handed % 2 == 0) return v.skip();
        content.clear();
        return v.decode(content);
    });
    Error err = parser.parse([](RdbEntry&&) { return Error{}; });
    (void)err;
    if (parser.largeValues() < handed) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    parseWhole(bytes);
    parseLarge(bytes);
    return 0;
}
