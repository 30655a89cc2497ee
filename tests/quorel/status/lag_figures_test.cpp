#include "status/lag_figures.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "sync_contract.h"

namespace {

using namespace std::chrono_literals;

// Replays "s<offset>" (sent), "a<offset>" (answered) and "c" (clear) words.
void replay(StreamAcks& acks, const std::string& ops) {
    std::istringstream in(ops);
    std::string w;
    while (in >> w) {
        if (w == "c") {
            acks.clear();
        } else if (w[0] == 's') {
            acks.sent(std::stoll(w.substr(1)));
        } else {
            acks.answered(std::stoll(w.substr(1)));
        }
    }
}

}  // namespace

// The target holds the stream up to its oldest unanswered command, or up to what the tool has
// read when nothing is unanswered; answers may come in any order (a cluster's masters).
TEST(QuorelLagFigures, AcknowledgedOffset) {
    struct Case {
        const char* name;
        const char* ops;
        int64_t read;
        int64_t want;
    } cases[] = {
        {"nothing sent: all read is held (pings, filtered commands)", "", 500, 500},
        {"two unanswered", "s100 s150", 200, 100},
        {"the first answered", "s100 s150 a100", 200, 150},
        {"both answered", "s100 s150 a100 a150", 200, 200},
        {"a later master answers first", "s100 s150 s200 a150", 250, 100},
        {"then the earlier one", "s100 s150 s200 a150 a100", 250, 200},
        // A MULTI's hold and its EXEC share a start, as one command sent to two masters does.
        {"one start sent twice, answered once", "s100 s100 a100", 300, 100},
        {"one start sent twice, answered twice", "s100 s100 a100 a100", 300, 300},
        {"an answer from before a clear changes nothing", "s100 c s300 a100", 400, 300},
        {"an answer unknown after a clear", "s100 c a100", 400, 400},
        {"a command sent after read was taken", "s300", 200, 200},
    };
    for (const Case& c : cases) {
        StreamAcks acks;
        replay(acks, c.ops);
        EXPECT_EQ(acks.acknowledged(c.read), c.want) << c.name;
    }
}

// Samples at t0+1s, +2s, +3s of offsets 100, 200, 300, asked at t0+10s.
TEST(QuorelLagFigures, FiguresFromSamples) {
    const LagClock::time_point t0{};
    const auto now = t0 + 10s;
    LagSamples s;
    EXPECT_FALSE(s.lag(0, now)) << "no sample, no figure";
    s.add(t0 + 1s, 100);
    s.add(t0 + 2s, 200);
    s.add(t0 + 3s, 300);
    struct Case {
        const char* name;
        int64_t acked;
        int64_t bytes;
        double seconds;
        bool atLeast;
    } cases[] = {
        {"caught up", 300, 0, 0, false},
        {"read past the last sample", 350, 0, 0, false},
        {"between two samples: since the later one", 250, 50, 7, false},
        {"on a sample: since the next one", 200, 100, 7, false},
        {"just before a sample: since that one", 199, 101, 8, false},
        {"behind every sample: the oldest one's age, at least", 50, 250, 9, true},
    };
    for (const Case& c : cases) {
        auto f = s.lag(c.acked, now);
        ASSERT_TRUE(f) << c.name;
        EXPECT_EQ(f->bytes, c.bytes) << c.name;
        EXPECT_DOUBLE_EQ(f->seconds, c.seconds) << c.name;
        EXPECT_EQ(f->atLeast, c.atLeast) << c.name;
    }
}

// The ring keeps the first time of each offset, a bounded number of them, and starts over when
// the offset goes back (another history).
TEST(QuorelLagFigures, SampleRing) {
    const LagClock::time_point t0{};
    LagSamples same;
    same.add(t0 + 1s, 100);
    same.add(t0 + 5s, 100);
    same.add(t0 + 6s, 200);
    EXPECT_EQ(same.size(), 2u);
    EXPECT_DOUBLE_EQ(same.lag(50, t0 + 10s)->seconds, 9) << "the first time at 100 counts";

    LagSamples bounded(2);
    for (int i = 1; i <= 3; ++i) bounded.add(t0 + std::chrono::seconds(i), i * 100);
    EXPECT_EQ(bounded.size(), 2u);
    auto f = bounded.lag(150, t0 + 10s);
    EXPECT_TRUE(f->atLeast) << "the sample at 100 is gone";
    EXPECT_DOUBLE_EQ(f->seconds, 8);

    LagSamples restarted;
    restarted.add(t0 + 1s, 5000);
    restarted.add(t0 + 2s, 40);
    EXPECT_EQ(restarted.size(), 1u);
    EXPECT_EQ(restarted.latest(), 40);
    EXPECT_EQ(restarted.lag(0, t0 + 3s)->bytes, 40);
}

// The periodic line: silent when the minute changed nothing, else the lag and the rate, with
// the reason for an unknown lag escaped.
TEST(QuorelLagFigures, PeriodicLine) {
    const LagMark quietZero{10, LagFigures{0, 0, false}};
    const LagMark unknown{10, std::nullopt};
    struct Case {
        const char* name;
        LagMark before, now;
        double seconds;
        std::string why;
        std::optional<std::string> want;
    } cases[] = {
        {"nothing applied, lag still 0", quietZero, quietZero, 60, "", std::nullopt},
        {"nothing applied, lag still unknown", unknown, unknown, 60, "x", std::nullopt},
        {"nothing applied, lag bytes the same, seconds grown",
         {10, LagFigures{5, 1, false}},
         {10, LagFigures{5, 61, false}},
         60,
         "",
         std::nullopt},
        {"commands applied",
         quietZero,
         {610, LagFigures{0, 0, false}},
         60,
         "",
         "lag: 0 bytes (0 B), 0.0 s behind the source; 10.0 commands/s applied over the last "
         "60 s"},
        {"lag grew, nothing applied",
         quietZero,
         {10, LagFigures{2048, 3.5, false}},
         60,
         "",
         "lag: 2048 bytes (2.0 KB), 3.5 s behind the source; 0.0 commands/s applied over the "
         "last 60 s"},
        {"behind every sample",
         quietZero,
         {10, LagFigures{9000000, 3600, true}},
         60,
         "",
         "lag: 9000000 bytes (8.6 MB), at least 3600.0 s behind the source; 0.0 commands/s "
         "applied over the last 60 s"},
        {"lag became unknown", quietZero, unknown, 2, "source a:1: \"x\"\n\xff",
         "lag: unknown (source a:1: \"x\"\\x0a\\xff); 0.0 commands/s applied over the last 2 s"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lagLine(c.before, c.now, c.seconds, c.why), c.want) << c.name;
    }
    // Outside text never completes the done marker.
    auto line = lagLine(quietZero, unknown, 60, kSyncDoneMarker);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->find(kSyncDoneMarker), std::string::npos);
}
