/*
 * Decides which hash slots a command belongs to, and so which masters get it. routeCommand()
 * handles the commands that need no key lookup by name first, then compares the slots of all keys.
 * A command whose keys share a slot passes whole, and one that spans slots is split by
 * splitBySlot() or refused.
 */
#include "cluster_route.h"

#include <cstddef>
#include <string_view>

#include "commands.h"
#include "filter.h"

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

// Keys (with their values, step 2) of a command whose keys are independent, grouped by slot.
Route splitBySlot(const std::vector<std::string>& argv, const std::vector<size_t>& keys,
                  size_t step, const std::string& name) {
    Route r;
    r.kind = Route::Kind::Keyed;
    for (size_t k : keys) {
        int slot = keyHashSlot(argv[k]);
        Route::Part* part = nullptr;
        for (auto& p : r.parts)
            if (p.slot == slot) part = &p;
        // DEL {a}1 {b}1 {a}2 becomes "del {a}1 {a}2" and "del {b}1": parts follow the first key of
        // each slot, and keys keep their order within a part.
        if (!part) {
            r.parts.push_back({slot, {name}});
            part = &r.parts.back();
        }
        // The bound check keeps a last key without a value from reading past the end of argv.
        for (size_t j = 0; j < step && k + j < argv.size(); ++j) part->argv.push_back(argv[k + j]);
    }
    return r;
}

}  // namespace

Route routeCommand(const std::vector<std::string>& argv) {
    Route r;
    if (argv.empty()) {
        // kind starts as Refused, so the early returns that set just a reason refuse the command.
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
        r.parts.push_back({keyHashSlot(argv[1]), argv});
        return r;
    }
    const std::vector<size_t> keys = keyPositions(argv);
    if (keys.empty()) {
        r.reason = "it names no key to place it by";
        return r;
    }
    const int slot = keyHashSlot(argv[keys[0]]);
    bool oneSlot = true;
    for (size_t k : keys) oneSlot = oneSlot && keyHashSlot(argv[k]) == slot;
    if (oneSlot) {
        r.kind = Route::Kind::Keyed;
        r.parts.push_back({slot, argv});
        return r;
    }
    if (name == "del" || name == "unlink" || name == "touch")
        return splitBySlot(argv, keys, 1, name);
    // Pieces of an MSETNX go out as plain mset, so a key already on the target cannot hold back
    // its piece.
    if (name == "mset" || name == "msetnx") return splitBySlot(argv, keys, 2, "mset");
    r.reason = "its keys lie in several hash slots and it cannot be split";
    return r;
}
