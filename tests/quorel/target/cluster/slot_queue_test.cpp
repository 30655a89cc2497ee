#include "target/cluster/slot_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

SlotAtom atom(int64_t start, bool safe = true, bool whole = false, size_t commands = 1,
              size_t bytes = 10) {
    SlotAtom a;
    for (size_t i = 0; i < commands; ++i) a.cmds.add(std::string(bytes, 'c'));
    a.start = start;
    a.end = start + 10;
    a.db = start / 100;
    a.safe = safe;
    a.whole = whole;
    return a;
}

}  // namespace

// Whatever gathered goes as one unit within its bounds: plain while every command is safe to
// send again, a transaction for a source transaction's part, with the checkpoint where a
// command would harm if sent again.
TEST(QuorelSlotQueue, UnitsFromWhatGathered) {
    struct Case {
        const char* name;
        std::vector<SlotAtom> atoms;
        bool transaction, checkpoint;
        size_t commands;
        int64_t end, db;
    } cases[] = {
        {"one safe command", {atom(0)}, false, false, 1, 10, 0},
        {"safe commands", {atom(0), atom(10), atom(20)}, false, false, 3, 30, 0},
        {"one that is not safe", {atom(0), atom(10, false), atom(120)}, true, true, 3, 130, 1},
        {"a source transaction, safe", {atom(0, true, true, 3)}, true, false, 3, 10, 0},
        {"a source transaction, not safe", {atom(0, false, true, 2)}, true, true, 2, 10, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        SlotQueue q;
        for (SlotAtom& a : c.atoms) q.add(std::move(a));
        SlotUnit u = q.take();
        EXPECT_TRUE(q.empty());
        EXPECT_EQ(u.transaction, c.transaction);
        EXPECT_EQ(u.checkpoint, c.checkpoint);
        EXPECT_EQ(u.commands(), c.commands);
        EXPECT_EQ(u.end, c.end);
        EXPECT_EQ(u.db, c.db);
        EXPECT_EQ(u.starts.front(), 0);
    }
}

// A unit stops at its bounds, never in the middle of a source transaction's part, and takes one
// at least however large it is.
TEST(QuorelSlotQueue, BoundsOfAUnit) {
    SlotQueue q;
    for (size_t i = 0; i < SlotQueue::kMaxCommands + 5; ++i) q.add(atom(static_cast<int64_t>(i)));
    EXPECT_TRUE(q.full());
    SlotUnit first = q.take();
    EXPECT_EQ(first.commands(), SlotQueue::kMaxCommands);
    EXPECT_FALSE(q.full());
    EXPECT_EQ(q.take().commands(), 5u);

    q.add(atom(0, true, false, 1, 100));
    q.add(atom(1, false, true, 300, 10));  // a transaction past the command bound on its own
    SlotUnit small = q.take();
    EXPECT_EQ(small.commands(), 1u);
    SlotUnit whole = q.take();
    EXPECT_EQ(whole.commands(), 300u);
    EXPECT_TRUE(whole.transaction);

    q.add(atom(0, true, false, 1, SlotQueue::kMaxBytes));
    q.add(atom(1));
    EXPECT_TRUE(q.full());
    EXPECT_EQ(q.take().commands(), 1u) << "a megabyte is a unit's worth";
    EXPECT_EQ(q.take().commands(), 1u);
}

// Commands one after another in one buffer, each found again whole, and their names.
TEST(QuorelSlotQueue, EncodedCommandsKeepEachWhole) {
    EncodedCommands c;
    EXPECT_TRUE(c.empty());
    const std::string incr = "*2\r\n$4\r\nINCR\r\n$1\r\nn\r\n";
    const std::string set = "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$1\r\nv\r\n";
    c.add(incr);
    EXPECT_EQ(c.at(0), incr);
    c.add(set);
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c.at(0), incr);
    EXPECT_EQ(c.at(1), set);
    EXPECT_EQ(c.all(), incr + set);
    EXPECT_EQ(commandName(c.at(0)), "INCR");
    EXPECT_EQ(commandName(c.at(1)), "SET");
    for (std::string bad : {"", "+OK\r\n", "*1\r\n$9\r\nSET\r\n", "*1\r\n$x\r\n"})
        EXPECT_EQ(commandName(bad), "") << bad;
}
