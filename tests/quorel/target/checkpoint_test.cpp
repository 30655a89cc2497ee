// The checkpoint's value, as the tool writes it into the target and reads it back strictly.

#include "target/checkpoint.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// 40 lower-case hexadecimal digits, the form parseCheckpoint demands: the cases below with 39
// digits, 41 digits or capitals are refused.
const std::string kId = "8b2d6f1e0c9a7b3d5e4f2a1b0c9d8e7f6a5b4c3d";

}  // namespace

TEST(QuorelCheckpoint, ValueIsReadStrictly) {
    // A value is either the word snapshot or an id, an offset and a database number with single
    // spaces between them. The largest offset accepted is 9223372036854775806, one below the
    // 64-bit maximum, and the largest database number is 2147483647. Signs, leading zeros and
    // stray spaces are refused. The last case gives its length of 6 so that the NUL after 12 stays
    // in the value.
    struct Case {
        std::string value;
        bool ok;
    } cases[] = {
        {"snapshot", true},
        {kId + " 0 0", true},
        {kId + " 123456789 15", true},
        {kId + " 9223372036854775806 2147483647", true},
        {"", false},
        {"snapshot ", false},
        {"SNAPSHOT", false},
        {kId, false},
        {kId + " 12", false},
        {kId + " 12 0 7", false},
        {kId + "  12 0", false},
        {kId + " 12 0 ", false},
        {std::string(" ").append(kId).append(" 12 0"), false},
        {kId.substr(1) + " 12 0", false},
        {kId + "a 12 0", false},
        {"8B2D6F1E0C9A7B3D5E4F2A1B0C9D8E7F6A5B4C3D 12 0", false},
        {kId + " -1 0", false},
        {kId + " +1 0", false},
        {kId + " 012 0", false},
        {kId + " 12 -0", false},
        {kId + " 9223372036854775807 0", false},
        {kId + " 99999999999999999999 0", false},
        {kId + " 12 2147483648", false},
        {kId + " 1x 0", false},
        {kId + std::string(" 12\0 0", 6), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        auto got = parseCheckpoint(c.value);
        EXPECT_EQ(got.ok(), c.ok) << got.err.msg;
        if (got.ok()) {
            // An accepted value must be written back byte for byte, so each checkpoint has a
            // single spelling. That is why 012 is refused: it would come back as 12.
            EXPECT_EQ(formatCheckpoint(got.value), c.value);
        }
    }
    auto stream = parseCheckpoint(kId + " 123 4");
    ASSERT_TRUE(stream.ok());
    EXPECT_FALSE(stream.value.snapshot);
    EXPECT_EQ(stream.value.replId, kId);
    EXPECT_EQ(stream.value.offset, 123);
    EXPECT_EQ(stream.value.db, 4);
    EXPECT_TRUE(parseCheckpoint("snapshot").value.snapshot);
}

// A master's floor and the slot ranges it names, written and read back strictly.
TEST(QuorelCheckpoint, FloorsAndSlotRanges) {
    std::vector<bool> slots(16384, false);
    // Covers a run, a lone slot and the last slot of the 16384: 0, 1 and 2 join into 0-2, while 7
    // and 16383 stand alone.
    for (int s : {0, 1, 2, 7, 16383}) slots[static_cast<size_t>(s)] = true;
    EXPECT_EQ(formatSlotRanges(slots), "0-2,7,16383");
    EXPECT_EQ(formatSlotRanges(std::vector<bool>(16384, false)), "");
    Floor f;
    f.at.replId = kId;
    f.at.offset = 1234;
    f.at.db = 3;
    f.slots = slots;
    EXPECT_EQ(formatFloor(f), kId + " 1234 3 0-2,7,16383");
    auto back = parseFloor(formatFloor(f));
    ASSERT_TRUE(back.ok()) << back.err.msg;
    EXPECT_EQ(back.value.at.offset, 1234);
    EXPECT_EQ(back.value.at.db, 3);
    EXPECT_EQ(back.value.slots, slots);
    // In turn: no slot field, a reversed range, slots out of order, a slot past 16383, a trailing
    // comma, a range without a start, snapshot in place of a position, and an offset that is not a
    // number.
    for (const std::string& bad :
         std::vector<std::string>{kId + " 1234 3", kId + " 1234 3 2-1", kId + " 1234 3 5,3",
                                  kId + " 1234 3 0-16384", kId + " 1234 3 1,", kId + " 1234 3 -1",
                                  std::string("snapshot 0-5"), kId + " x 3 0-5"}) {
        EXPECT_FALSE(parseFloor(bad).ok()) << bad;
    }
    // The final space matters: it marks an empty slot list, while the same text without it lacks
    // the field and is refused, as in the first bad value above.
    EXPECT_TRUE(parseFloor(kId + " 0 0 ").ok()) << "a master serving none of the shard's slots";
}
