#include "secret_args.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/proc.h"

// Every form the parser accepts for a password finds the value; other words are left alone.
TEST(SecretArgs, FindsEveryFormOfAPassword) {
    struct Case {
        std::vector<std::string> words;
        std::vector<SecretSpan> spans;
    } cases[] = {
        {{"--password=s3"}, {{0, 11}}},
        {{"--password", "s3"}, {{1, 0}}},
        {{"--pass=s3"}, {{0, 7}}},
        {{"--pass", "s3"}, {{1, 0}}},
        {{"-Ps3"}, {{0, 2}}},
        {{"-P", "s3"}, {{1, 0}}},
        {{"-A", "t", "--auth=u"}, {{1, 0}, {2, 7}}},
        {{"--au=u"}, {{0, 5}}},
        {{"--fromencodepassword=k", "--targetencodepassword", "k2"}, {{0, 21}, {2, 0}}},
        // A prefix shared with other options is not resolved, as the parser refuses it too.
        {{"--pa=x"}, {}},
        {{"--from=a:1", "-t", "b:2", "--psync", "-p", "4"}, {}},
        // The word after a password option is its value even when it looks like an option.
        {{"-P", "--psync", "--psync"}, {{1, 0}}},
        {{"-P"}, {}},
    };
    for (const auto& c : cases) {
        std::string label;
        for (const auto& w : c.words) label += w + " ";
        SCOPED_TRACE(label);
        std::vector<SecretSpan> got = findSecretValues(c.words);
        ASSERT_EQ(got.size(), c.spans.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].word, c.spans[i].word);
            EXPECT_EQ(got[i].value, c.spans[i].value);
        }
    }
}

// The running manager's process list entry shows stars where its passwords were, and the
// tools it starts still get the real values.
TEST(SecretArgs, PasswordsLeaveTheManagersProcessList) {
    TempDir dir;
    std::vector<std::string> argv = {SHARDHERD_BIN,     "--fromlist=exit.a", "-t",     "b:2", "-P",
                                     "source-secret-1", "--auth=tgt-key",    "--psync"};
    std::string path = std::string(SHARDHERD_SOURCE_DIR) + "/tests/fixtures:" + getenv("PATH");
    BackgroundProcess m(argv, dir.path(), {"PATH=" + path});
    ASSERT_TRUE(m.waitFor("please check... ", 1, std::chrono::seconds(30))) << m.log();

    std::string cmdline = readText("/proc/" + std::to_string(m.pid()) + "/cmdline");
    EXPECT_EQ(cmdline.find("source-secret-1"), std::string::npos);
    EXPECT_EQ(cmdline.find("tgt-key"), std::string::npos);
    std::vector<std::string> words = nulSeparated(cmdline);
    ASSERT_GE(words.size(), 7u);
    EXPECT_EQ(words[4], "-P");
    EXPECT_EQ(words[5], "********");
    EXPECT_EQ(words.back(), "--psync");

    std::string toolArgv = readText(dir.path() + "/logs/shardherd.log.exit.a.argv");
    EXPECT_NE(toolArgv.find("source-secret-1"), std::string::npos);
    EXPECT_EQ(m.log().find("source-secret-1"), std::string::npos) << m.log();
}
