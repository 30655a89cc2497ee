/*
 * Checks the decision between a fresh copy, a full copy again and going on from a checkpoint, as a
 * plain function call with no server started. Hand-built finds go through planClusterResume with a
 * shard of slots 0 to 99, and each row of a table gives the kind expected and, where the copy goes
 * on, its offset and database. Checks after the table look at single slots' positions and at
 * planning without a shard.
 */
#include "target/cluster/cluster_resume.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::string kId = "8b2d6f1e0c9a7b3d5e4f2a1b0c9d8e7f6a5b4c3d";

// Both ends are included, so 0 to 99 marks 100 slots; hi must stay below kClusterSlots.
std::vector<bool> slotsFrom(int lo, int hi) {
    std::vector<bool> s(kClusterSlots, false);
    for (int i = lo; i <= hi; ++i) s[static_cast<size_t>(i)] = true;
    return s;
}

Checkpoint at(int64_t offset, int64_t db = 0) {
    return {false, kId, offset, db};
}

}  // namespace

// A slot's position is the best of its own and of every floor naming it; the copy goes on from
// the lowest of the shard's slots, and a slot of the shard that nothing names starts it over.
TEST(QuorelClusterResume, PlansFromPositionsAndFloors) {
    using Kind = ClusterResume::Kind;
    const std::vector<bool> shard = slotsFrom(0, 99);
    auto floors = [](std::vector<std::pair<Checkpoint, std::vector<bool>>> fs) {
        ClusterFind f;
        int anchor = 0;
        for (auto& [c, slots] : fs) {
            // Floors are stored in slots 0, 1 and so on, whichever slots they name: what counts is
            // the list inside.
            f.slots[static_cast<size_t>(anchor++)].floor = Floor{c, slots};
            f.any = true;
        }
        return f;
    };
    struct Case {
        const char* name;
        ClusterFind found;
        Kind kind;
        int64_t offset = 0, db = 0;
    };
    std::vector<Case> cases;
    cases.push_back({"nothing of an earlier run", ClusterFind{}, Kind::Fresh});
    ClusterFind copying = floors({{at(50), slotsFrom(0, 99)}});
    copying.copying = true;
    cases.push_back({"a copy under way", copying, Kind::CopyAgain});
    ClusterFind earlier;
    earlier.any = earlier.earlierForm = true;
    cases.push_back({"an earlier release's checkpoints", earlier, Kind::CopyAgain});
    cases.push_back(
        {"a shard slot no floor names", floors({{at(50), slotsFrom(0, 98)}}), Kind::CopyAgain});
    // Slots 0 to 49 stand at 70 and 50 to 99 at 60, so 60 wins and brings its own database, 2.
    cases.push_back({"two masters' floors",
                     floors({{at(70, 1), slotsFrom(0, 49)}, {at(60, 2), slotsFrom(50, 99)}}),
                     Kind::Continue, 60, 2});
    ClusterFind raised = floors({{at(60), slotsFrom(0, 99)}});
    raised.slots[7].pos = at(90, 3);
    cases.push_back({"a slot's own position above the floor", raised, Kind::Continue, 60, 0});
    // Slot 30 is named at 60 and at 40; taking 40 would pull the whole shard back.
    ClusterFind lowered = floors({{at(60), slotsFrom(0, 99)}, {at(40, 4), slotsFrom(30, 30)}});
    cases.push_back({"the higher of two floors for a slot", lowered, Kind::Continue, 60, 0});
    cases.push_back({"slots outside the shard left alone",
                     floors({{at(60), slotsFrom(0, 99)}, {at(10), slotsFrom(100, 200)}}),
                     Kind::Continue, 60, 0});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClusterResume plan = planClusterResume(c.found, shard);
        EXPECT_EQ(plan.kind, c.kind);
        if (c.kind == Kind::CopyAgain) {
            EXPECT_FALSE(plan.why.empty());
        }
        if (c.kind != Kind::Continue) continue;
        EXPECT_EQ(plan.at.offset, c.offset);
        EXPECT_EQ(plan.at.db, c.db);
        EXPECT_EQ(plan.at.replId, kId);
        ASSERT_EQ(plan.applied.size(), static_cast<size_t>(kClusterSlots));
        // In the last row a floor at 10 does name slot 150, yet -1 is still expected.
        EXPECT_EQ(plan.applied[150], -1) << "a slot outside the shard is never passed over";
    }
    // Index 5 is the raised slot 7, so a row added before it shifts this.
    ClusterResume p = planClusterResume(cases[5].found, shard);
    EXPECT_EQ(p.applied[7], 90);
    EXPECT_EQ(p.applied[8], 60);
    // Without a shard, every slot is the source's.
    EXPECT_EQ(planClusterResume(floors({{at(5), slotsFrom(0, 16383)}}), {}).kind, Kind::Continue);
    // Slots 100 and up have no floor here.
    EXPECT_EQ(planClusterResume(floors({{at(5), slotsFrom(0, 99)}}), {}).kind, Kind::CopyAgain);
}
