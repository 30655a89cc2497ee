// A shard copy's record, as the copies of other shards read it: written and read back
// strictly, so that a damaged one is never taken for a position.

#include "target/move_record.h"

#include <gtest/gtest.h>

#include "wire/hash_slot.h"

namespace {

// Forty hex digits, the length of a Redis replication id.
const std::string kId(40, 'a');

}  // namespace

TEST(QuorelMoveRecord, RoundTrip) {
    MoveRecord r;
    r.slots.assign(kClusterSlots, false);
    // A run, a lone slot and the last slot there is: 0, 1 and 2 are written as 0-2, while 99 and
    // 16383 stand alone.
    for (int s : {0, 1, 2, 99, 16383}) r.slots[static_cast<size_t>(s)] = true;
    struct Case {
        MoveRecord::State state;
        std::string replId;
        int64_t offset;
        bool waiting;
        std::string text;
    };
    // An empty replication id is written as -, so its field is never blank; beat and the waiting
    // flag follow the offset, the flag as 0 or 1.
    const Case cases[] = {
        {MoveRecord::State::Starting, "", -1, false, "starting - -1 7 0 [::1]:7000 0-2,99,16383"},
        {MoveRecord::State::Copying, kId, 1200, false,
         "copying " + kId + " 1200 7 0 [::1]:7000 0-2,99,16383"},
        {MoveRecord::State::Stream, kId, 99, true,
         "stream " + kId + " 99 7 1 [::1]:7000 0-2,99,16383"},
    };
    for (const Case& c : cases) {
        r.state = c.state;
        r.replId = c.replId;
        r.offset = c.offset;
        r.beat = 7;
        r.waiting = c.waiting;
        r.addr = "[::1]:7000";
        EXPECT_EQ(formatMoveRecord(r), c.text);
        auto back = parseMoveRecord(c.text);
        ASSERT_TRUE(back.ok()) << back.err.msg;
        EXPECT_EQ(formatMoveRecord(back.value), c.text);
        EXPECT_EQ(back.value.slots, r.slots);
    }
    // A copy that may write no slot any more.
    auto none = parseMoveRecord("stream " + kId + " 5 0 0 h:1 ");
    ASSERT_TRUE(none.ok()) << none.err.msg;
    // The text ends in the space after h:1, so the slot field is empty and reads as a full-sized
    // vector with nothing set.
    EXPECT_EQ(none.value.slots, std::vector<bool>(kClusterSlots, false));
}

TEST(QuorelMoveRecord, RefusesDamage) {
    // Some sit just past a limit: offset -2, waiting 2, slot 16384 where 16383 is the last. The
    // final one leaves the id blank instead of writing -.
    const std::string kBad[] = {
        "",
        "stream",
        "resting - -1 0 0 h:1 0-5",
        "stream - x 0 0 h:1 0-5",
        "stream - -2 0 0 h:1 0-5",
        "stream - 5 -1 0 h:1 0-5",
        "stream - 5 0 2 h:1 0-5",
        "stream - 5 0 0 h:1 5-0",
        "stream - 5 0 0 h:1 0-16384",
        "stream  5 0 0 h:1 0-5",
    };
    for (const std::string& text : kBad) EXPECT_FALSE(parseMoveRecord(text).ok()) << text;
}
