/*
 * Decides where each command of a replicated stream goes on a cluster, from the hash slots of its
 * keys. routeCommand() settles commands known by name first, then those whose keys share a slot,
 * and only splits or refuses what remains. It sends nothing: the caller encodes the parts it
 * returns.
 */
#include "commands/cluster_route.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "commands/stream_command.h"
#include "wire/hash_slot.h"
#include "wire/slot_map.h"

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

// Keys (with their values, step 2) of a command whose keys are independent, grouped by slot.
Route splitBySlot(const CommandArgs& argv, const std::vector<uint32_t>& keys, size_t step,
                  const std::string& name) {
    Route r;
    r.kind = Route::Kind::Keyed;
    // Each slot's part by its index, so that a command of millions of keys is split in one pass.
    std::vector<int32_t> partOf(kClusterSlots, -1);
    // A slot's part is made at its first key, so with a and c sharing a slot, MSET a 1 b 2 c 3
    // becomes mset a 1 c 3 and mset b 2.
    for (size_t k : keys) {
        const int slot = keyHashSlot(argv[k]);
        int32_t& at = partOf[static_cast<size_t>(slot)];
        if (at < 0) {
            at = static_cast<int32_t>(r.parts.size());
            r.parts.push_back({slot, false, {name}});
        }
        CommandArgs& part = r.parts[static_cast<size_t>(at)].argv;
        for (size_t j = 0; j < step && k + j < argv.size(); ++j) part.push_back(argv[k + j]);
    }
    return r;
}

}  // namespace

Route routeCommand(const CommandArgs& argv) {
    // The kind starts as Refused, so a return that sets only reason refuses.
    Route r;
    if (argv.empty()) {
        r.reason = "an empty command";
        return r;
    }
    const std::string name = lower(argv[0]);
    if (name == "function" || name == "script") {
        r.kind = Route::Kind::Everywhere;
        return r;
    }
    if (name == "publish") {
        r.kind = Route::Kind::Anywhere;
        return r;
    }
    if (name == "spublish" && argv.size() > 1) {
        r.kind = Route::Kind::Keyed;
        r.parts.push_back({keyHashSlot(argv[1])});
        return r;
    }
    const std::vector<uint32_t> keys = keyPositions(argv);
    if (keys.empty()) {
        r.reason = "it names no key to place it by";
        return r;
    }
    const int slot = keyHashSlot(argv[keys[0]]);
    bool oneSlot = true;
    for (size_t k : keys) oneSlot = oneSlot && keyHashSlot(argv[k]) == slot;
    if (oneSlot) {
        r.kind = Route::Kind::Keyed;
        r.parts.push_back({slot});
        return r;
    }
    if (name == "del" || name == "unlink" || name == "touch")
        return splitBySlot(argv, keys, 1, name);
    // The pieces go out as plain MSET: an MSETNX piece would set nothing if the target already
    // held one of its keys.
    if (name == "mset" || name == "msetnx") return splitBySlot(argv, keys, 2, "mset");
    r.reason = "its keys lie in several hash slots and it cannot be split";
    return r;
}
