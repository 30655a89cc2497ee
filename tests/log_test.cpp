/*
 * Captures standard error and checks the exact shape of what the logger writes: a time stamp, the
 * message, and a line feed added only if the message does not end in one. The verbatim calls must
 * leave percent signs alone, messages from several threads must stay whole, and the fatal calls
 * must log before exiting with status 1.
 */
#include "log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <thread>
#include <vector>

#include "support/stderr_capture.h"

TEST(Log, StampAndLineFeed) {
    StderrCapture cap;
    logf("a %d b", 7);
    logVerbatim("already ends\n");
    logVerbatim("100% verbatim %s %d");
    logVerbatim(" \n\nchanged param:\n\tx");
    std::string out = cap.finish();
    std::regex want(
        "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} a 7 b\n"
        "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} already ends\n"
        "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} 100% verbatim %s %d\n"
        "\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2}  \n\nchanged param:\n\tx\n");
    EXPECT_TRUE(std::regex_match(out, want)) << out;
}

TEST(Log, MessagesNeverInterleave) {
    // Each message is larger than a pipe's atomic size and holds line feeds.
    constexpr int kThreads = 4, kPerThread = 20;
    const size_t kSize = 100000;
    StderrCapture cap;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, kSize] {
            std::string msg(kSize, static_cast<char>('a' + t));
            msg[kSize / 2] = '\n';
            for (int i = 0; i < kPerThread; ++i) logVerbatim(msg);
        });
    }
    for (auto& th : threads) th.join();
    std::string out = cap.finish();

    const size_t stamp = 20;  // "YYYY/MM/DD hh:mm:ss "
    // The message has no line feed at its end, so the logger adds one: 20 + 100000 + 1 = 100021
    // bytes a record, 80 records in all.
    const size_t record = stamp + kSize + 1;
    ASSERT_EQ(out.size(), record * kThreads * kPerThread);
    for (size_t off = 0; off < out.size(); off += record) {
        char c = out[off + stamp];
        std::string body = out.substr(off + stamp, kSize);
        // The first letter names the thread; any other letter in the body would come from another
        // thread's message.
        EXPECT_EQ(body.find_first_not_of(std::string(1, c) + "\n"), std::string::npos);
        EXPECT_EQ(out[off + record - 1], '\n');
    }
}

TEST(Log, FatalExitsWithStatusOne) {
    EXPECT_EXIT(fatalf("stop %s", "here"), ::testing::ExitedWithCode(1),
                "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} stop here\n$");
    EXPECT_EXIT(fatalVerbatim("50% done"), ::testing::ExitedWithCode(1), " 50% done\n$");
}
