// Build and run: scripts/fuzz.sh [seconds] (all targets), or by hand as node_fuzz.cpp says.
// Run: build-fuzz/quorel_options_fuzz fuzz/corpus/quorel_options
// Input: the words after "sync" (or "verify", "cutover", "cleanup", when the first byte is 1, 2
// or 3 modulo 4), NUL-separated; after a \x01 byte, NUL-separated NAME=value environment entries
// (QUOREL_TARGET_TLS=1).

#include "cli/options.h"

#include "text.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const int command = data[0] % 4;
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    OptionEnvironment env;
    if (size_t cut = rest.find('\x01'); cut != std::string_view::npos) {
        for (const std::string& entry : splitAll(rest.substr(cut + 1), '\0')) env.add(entry);
        rest = rest.substr(0, cut);
    }
    std::vector<std::string> args = splitAll(rest, '\0');
    auto opts = command == 0   ? parseSyncArgs(args, env)
                : command == 1 ? parseVerifyArgs(args, env)
                : command == 2 ? parseCutoverArgs(args, env)
                               : parseCleanupArgs(args, env);
    if (opts.ok()) {
        const SyncOptions& o = opts.value;
        if (o.httpPort != 0 && (o.httpPort < 1024 || o.httpPort > 65535)) __builtin_trap();
        if (o.rounds < 0 || o.ttlToleranceMs < 0) __builtin_trap();
        for (uint16_t slot : o.filterslots)
            if (slot >= 16384) __builtin_trap();
        // A TLS file option is taken only with its side's TLS, never left for plain text.
        for (const TlsOptions* t : {&o.fromTls, &o.targetTls})
            if (!t->enabled && !(t->cacert + t->cert + t->key + t->sni).empty()) __builtin_trap();
        if (o.pauseSec < 1 || o.pauseSec > 3600) __builtin_trap();
        // cleanup goes to the target alone: nothing of the source's access is taken.
        if (command == 3 && (o.fromTls.enabled || !o.password.empty() || !o.fromUser.empty()))
            __builtin_trap();
    } else if (opts.err.msg.empty()) {
        __builtin_trap();
    }
    for (const std::string& word : args) (void)parseByteSize(word);
    return 0;
}
