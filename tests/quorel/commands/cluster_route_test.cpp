/*
 * Checks where routeCommand() sends one command of the stream when the target is a cluster: to the
 * slots of its keys, to every node, to any node, or nowhere with a reason. A table gives each
 * command its expected kind and the ordered parts it is split into, and one loop compares both.
 * The expected slots come from keyHashSlot() on the bare tags, so no slot number is written into
 * the table.
 */
#include "commands/cluster_route.h"

#include <gtest/gtest.h>

#include "wire/hash_slot.h"

namespace {

using Args = std::vector<std::string>;

// "{a}x" and "{b}y" lie in different slots; keys with the same tag share one.
const int kA = keyHashSlot("a");
// Only the text between the braces is hashed, so "{b}1" and "{b}2" both have the slot of "b".
const int kB = keyHashSlot("b");

}  // namespace

TEST(QuorelClusterRoute, PlacesSplitsOrRefuses) {
    // If both tags had the same slot, no row would cross slots, and the split and refused rows
    // would mean nothing.
    ASSERT_NE(kA, kB);
    struct Case {
        const char* name;
        Args argv;
        Route::Kind kind;
        // Order counts: the slot of the first key named comes first. Left empty for every kind but
        // Keyed.
        std::vector<std::pair<int, Args>> parts;
    };
    const Case cases[] = {
        {"single key", {"SET", "{a}1", "v"}, Route::Kind::Keyed, {{kA, {"SET", "{a}1", "v"}}}},
        {"keys sharing a tag stay whole",
         {"RENAME", "{a}1", "{a}2"},
         Route::Kind::Keyed,
         {{kA, {"RENAME", "{a}1", "{a}2"}}}},
        {"DEL split by slot, first key's slot first",
         {"DEL", "{b}1", "{a}1", "{b}2"},
         Route::Kind::Keyed,
         {{kB, {"del", "{b}1", "{b}2"}}, {kA, {"del", "{a}1"}}}},
        {"UNLINK split",
         {"unlink", "{a}1", "{b}1"},
         Route::Kind::Keyed,
         {{kA, {"unlink", "{a}1"}}, {kB, {"unlink", "{b}1"}}}},
        {"MSET split with values",
         {"MSET", "{a}1", "x", "{b}1", "y", "{a}2", "z"},
         Route::Kind::Keyed,
         {{kA, {"mset", "{a}1", "x", "{a}2", "z"}}, {kB, {"mset", "{b}1", "y"}}}},
        {"MSETNX that reached the stream set every key",
         {"MSETNX", "{a}1", "x", "{b}1", "y"},
         Route::Kind::Keyed,
         {{kA, {"mset", "{a}1", "x"}}, {kB, {"mset", "{b}1", "y"}}}},
        {"SPUBLISH by its channel",
         {"SPUBLISH", "{a}c", "m"},
         Route::Kind::Keyed,
         {{kA, {"SPUBLISH", "{a}c", "m"}}}},
        {"function libraries everywhere",
         {"FUNCTION", "DELETE", "lib"},
         Route::Kind::Everywhere,
         {}},
        {"scripts everywhere", {"SCRIPT", "FLUSH"}, Route::Kind::Everywhere, {}},
        {"PUBLISH anywhere", {"PUBLISH", "ch", "m"}, Route::Kind::Anywhere, {}},
        {"cross-slot RENAME refused", {"RENAME", "{a}1", "{b}1"}, Route::Kind::Refused, {}},
        {"cross-slot SUNIONSTORE refused",
         {"SUNIONSTORE", "{a}d", "{a}1", "{b}1"},
         Route::Kind::Refused,
         {}},
        {"keyless SWAPDB refused", {"SWAPDB", "0", "1"}, Route::Kind::Refused, {}},
        {"EVAL without keys refused", {"EVAL", "return 1", "0"}, Route::Kind::Refused, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Route r = routeCommand(CommandArgs(c.argv));
        EXPECT_EQ(r.kind, c.kind);
        // A reason is given exactly when the command is refused, so both a silent refusal and a
        // reason on a routed command fail.
        EXPECT_EQ(r.kind == Route::Kind::Refused, !r.reason.empty()) << r.reason;
        // Must hold before the loop, which indexes r.parts by the size of the expected list.
        ASSERT_EQ(r.parts.size(), c.parts.size());
        for (size_t i = 0; i < c.parts.size(); ++i) {
            EXPECT_EQ(r.parts[i].slot, c.parts[i].first);
            // A part marked whole stands for the original command, so c.argv is compared. Other
            // parts carry their own words with the name in lower case: DEL {b}1 {a}1 {b}2 becomes
            // "del {b}1 {b}2" and "del {a}1".
            EXPECT_EQ(r.parts[i].whole ? c.argv : r.parts[i].argv.strings(), c.parts[i].second);
        }
    }
}
