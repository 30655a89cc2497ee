#include "util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/proc.h"

TEST(UtilParseInt, Table) {
    struct Case {
        std::string s;
        int64_t min, max;
        int64_t want;
        std::string err;  // "" = success
    } cases[] = {
        {"1", 1, 1024, 1, ""},
        {"+8", 1, 1024, 8, ""},
        {"0008", 1, 1024, 8, ""},
        {"1024", 1, 1024, 1024, ""},
        {"0", 1, 1024, 0, "out of range [1,1024], got 0"},
        {"-5", 1, 1024, 0, "out of range [1,1024], got -5"},
        {"524288001", 1, 524288000, 0, "out of range [1,524288000], got 524288001"},
        {"", 1, 10, 0, "parsing \"\": invalid syntax"},
        {"abc", 1, 10, 0, "parsing \"abc\": invalid syntax"},
        {" 1", 1, 10, 0, "parsing \" 1\": invalid syntax"},
        {"1 ", 1, 10, 0, "parsing \"1 \": invalid syntax"},
        {"0x10", 1, 100, 0, "parsing \"0x10\": invalid syntax"},
        {"+", 1, 10, 0, "parsing \"+\": invalid syntax"},
        {"--1", -10, 10, 0, "parsing \"--1\": invalid syntax"},
        {"**", 0, 1023, 0, "parsing \"**\": invalid syntax"},
        {"9223372036854775807", 0, INT64_MAX, INT64_MAX, ""},
        {"-9223372036854775808", INT64_MIN, 0, INT64_MIN, ""},
        {"9223372036854775808", 0, 10, 0, "parsing \"9223372036854775808\": value out of range"},
        {"-9223372036854775809", 0, 10, 0, "parsing \"-9223372036854775809\": value out of range"},
        {"99999999999999999999", 0, 10, 0, "parsing \"99999999999999999999\": value out of range"},
    };
    for (const auto& c : cases) {
        auto r = parseInt(c.s, c.min, c.max);
        EXPECT_EQ(r.err.msg, c.err) << c.s;
        if (c.err.empty()) {
            EXPECT_EQ(r.value, c.want) << c.s;
        }
    }
}

TEST(UtilParseUint16, Table) {
    struct Case {
        std::string s;
        bool ok;
    } cases[] = {{"0", true},      {"16383", true},
                 {"65535", true},  {"065535", true},
                 {"65536", false}, {"+1", false},
                 {"-1", false},    {"", false},
                 {"1a", false},    {"99999999999999999999999", false}};
    for (const auto& c : cases) EXPECT_EQ(parseUint16(c.s).ok(), c.ok) << c.s;
}

TEST(UtilSplitFields, WhiteSpaceOfEveryKind) {
    using V = std::vector<std::string>;
    EXPECT_EQ(splitFields(""), V{});
    EXPECT_EQ(splitFields(" \t\r\n\v\f"), V{});
    EXPECT_EQ(splitFields("  a b\tc\r\n"), (V{"a", "b", "c"}));
    EXPECT_EQ(splitFields("a\xC2\xA0"
                          "b\xE3\x80\x80"
                          "c\xE2\x80\xA8"
                          "d\xC2\x85"
                          "e"),
              (V{"a", "b", "c", "d", "e"}));
    // Non-space multibyte characters and invalid bytes stay inside fields.
    EXPECT_EQ(splitFields("\xC3\xA9t\xC3\xA9 \xFF\xC2"), (V{"\xC3\xA9t\xC3\xA9", "\xFF\xC2"}));
    EXPECT_EQ(splitFields(std::string("a\0b c", 5)), (V{std::string("a\0b", 3), "c"}));
}

TEST(UtilSplitAll, KeepsEmptyParts) {
    using V = std::vector<std::string>;
    EXPECT_EQ(splitAll("", ','), V{""});
    EXPECT_EQ(splitAll("a,,b,", ','), (V{"a", "", "b", ""}));
}

TEST(UtilHandleFile, DirectoryRules) {
    TempDir dir;
    const std::string d = dir.path();
    struct stat st {};

    auto plain = handleFile("nodir.log", "shardherd.log");
    EXPECT_TRUE(plain.ok());
    EXPECT_EQ(plain.value, "nodir.log");

    auto nested = handleFile(d + "/a/b/c/x.log", "shardherd.log");
    ASSERT_TRUE(nested.ok()) << nested.err.msg;
    EXPECT_EQ(nested.value, d + "/a/b/c/x.log");
    EXPECT_EQ(stat((d + "/a/b/c").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_NE(stat((d + "/a/b/c/x.log").c_str(), &st), 0);  // only the directory is made

    auto asDir = handleFile(d + "/logs/", "shardherd.pid");
    ASSERT_TRUE(asDir.ok());
    EXPECT_EQ(asDir.value, d + "/logs/shardherd.pid");
    EXPECT_EQ(stat((d + "/logs").c_str(), &st), 0);

    // An existing directory counts as made; a file in the way is a failure naming it.
    EXPECT_TRUE(handleFile(d + "/logs/y", "n").ok());
    writeText(d + "/file", "x");
    auto blocked = handleFile(d + "/file/sub/x.log", "n");
    EXPECT_FALSE(blocked.ok());
    EXPECT_EQ(blocked.err.msg, "mkdir " + d + "/file: Not a directory");

    EXPECT_TRUE(handleFile("/x.log", "n").ok());  // the root exists
}

TEST(UtilFiles, ExistAndRead) {
    TempDir dir;
    EXPECT_TRUE(checkFileIsExist(dir.path()));
    EXPECT_FALSE(checkFileIsExist(dir.path() + "/missing"));
    writeText(dir.path() + "/f", std::string("a\0b", 3));
    auto r = readFile(dir.path() + "/f");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value, std::string("a\0b", 3));
    auto missing = readFile(dir.path() + "/missing");
    EXPECT_EQ(missing.err.msg, "open " + dir.path() + "/missing: No such file or directory");
    auto isDir = readFile(dir.path());
    EXPECT_EQ(isDir.err.msg, "read " + dir.path() + ": Is a directory");
}

TEST(UtilFd, MoveOnlyAndCloses) {
    int raw[2];
    ASSERT_EQ(pipe(raw), 0);
    Fd r(raw[0]);
    {
        Fd w(raw[1]);
        Fd moved = std::move(w);
        EXPECT_FALSE(w.valid());
        EXPECT_TRUE(moved.valid());
    }
    char c;
    EXPECT_EQ(readRetry(r.get(), &c, 1), 0);  // the write end is closed: end of stream
}
