/*
 * Checks that an Fd has one owner and closes its descriptor at the end of its scope, and that
 * openNoFollow refuses symbolic links with a message naming the file. The first test uses a pipe,
 * where end of stream reveals the close; the second inspects real files afterwards.
 */
#include "fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/proc.h"

TEST(Fd, MoveOnlyAndCloses) {
    int raw[2];
    ASSERT_EQ(pipe(raw), 0);
    Fd r(raw[0]);
    {
        Fd w(raw[1]);
        // After the move only moved owns the write end, and the closing brace releases it.
        Fd moved = std::move(w);
        EXPECT_FALSE(w.valid());
        EXPECT_TRUE(moved.valid());
    }
    char c;
    // With a write end still open, this read would block instead of returning 0.
    EXPECT_EQ(readRetry(r.get(), &c, 1), 0);  // the write end is closed: end of stream
}

// A file the process fills is never reached through a symbolic link, and with O_EXCL never an
// existing one.
TEST(FdOpenNoFollow, RefusesLinksAndNamesTheFile) {
    TempDir dir;
    const std::string victim = dir.path() + "/victim";
    writeText(victim, "keep");
    const std::string link = dir.path() + "/link";
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    const std::string dangling = dir.path() + "/dangling";
    ASSERT_EQ(symlink((dir.path() + "/none").c_str(), dangling.c_str()), 0);
    struct Case {
        std::string path;
        int flags;
        std::string err;  // "" = opened
    } cases[] = {
        {link, O_RDWR | O_CREAT, "x file " + link + " is a symbolic link: refusing to follow it"},
        {link, O_RDWR | O_CREAT | O_EXCL,
         "x file " + link + " is a symbolic link: refusing to follow it"},
        {dangling, O_RDWR | O_CREAT,
         "x file " + dangling + " is a symbolic link: refusing to follow it"},
        {victim, O_RDWR | O_CREAT | O_EXCL,
         "x file " + victim + " exists already: it must be a new file"},
        {dir.path() + "/no/such/dir", O_RDWR | O_CREAT,
         "open x file " + dir.path() + "/no/such/dir: No such file or directory"},
        {victim, O_RDWR | O_CREAT, ""},
        {dir.path() + "/new", O_RDWR | O_CREAT | O_EXCL, ""},
    };
    // With the mask at 0, the new file's mode is exactly the one requested. The mask belongs to
    // the whole process, so it is restored after the loop.
    mode_t old = umask(0);
    for (const auto& c : cases) {
        auto fd = openNoFollow(c.path, c.flags, 0600, "x file");
        EXPECT_EQ(fd.err.msg, c.err) << c.path;
        EXPECT_EQ(fd.value.valid(), c.err.empty()) << c.path;
        if (fd.value.valid()) {
            // Close-on-exec keeps the descriptor out of programs the process starts.
            EXPECT_TRUE(fcntl(fd.value.get(), F_GETFD) & FD_CLOEXEC) << c.path;
        }
    }
    umask(old);
    EXPECT_EQ(readText(victim), "keep");
    // Following the dangling link with O_CREAT would have created its target.
    EXPECT_NE(access((dir.path() + "/none").c_str(), F_OK), 0);
    struct stat st {};
    ASSERT_EQ(stat((dir.path() + "/new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}
