/*
 * Checks the file helpers on a real temporary directory: how handleFile turns a configured path
 * into a file path and makes its directories, and what readFile reports when it fails. Error texts
 * are compared in full, so the wording and the path they name are fixed here.
 */
#include "util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/proc.h"

TEST(UtilHandleFile, DirectoryRules) {
    TempDir dir;
    const std::string d = dir.path();
    struct stat st {};

    // Without a slash the name comes back as given and the default name plays no part.
    auto plain = handleFile("nodir.log", "shardherd.log");
    EXPECT_TRUE(plain.ok());
    EXPECT_EQ(plain.value, "nodir.log");

    auto nested = handleFile(d + "/a/b/c/x.log", "shardherd.log");
    ASSERT_TRUE(nested.ok()) << nested.err.msg;
    EXPECT_EQ(nested.value, d + "/a/b/c/x.log");
    EXPECT_EQ(stat((d + "/a/b/c").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_NE(stat((d + "/a/b/c/x.log").c_str(), &st), 0);  // only the directory is made

    // A trailing slash means a directory, so the default name is appended.
    auto asDir = handleFile(d + "/logs/", "shardherd.pid");
    ASSERT_TRUE(asDir.ok());
    EXPECT_EQ(asDir.value, d + "/logs/shardherd.pid");
    EXPECT_EQ(stat((d + "/logs").c_str(), &st), 0);

    // An existing directory counts as made; a file in the way is a failure naming it.
    EXPECT_TRUE(handleFile(d + "/logs/y", "n").ok());
    writeText(d + "/file", "x");
    auto blocked = handleFile(d + "/file/sub/x.log", "n");
    EXPECT_FALSE(blocked.ok());
    // The error names the component that blocks the way, not the whole path asked for.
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
    // Opening a directory for reading works and the read then fails, hence "read" and not "open"
    // in the message.
    auto isDir = readFile(dir.path());
    EXPECT_EQ(isDir.err.msg, "read " + dir.path() + ": Is a directory");
}
