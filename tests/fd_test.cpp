#include "fd.h"

#include <gtest/gtest.h>
#include <unistd.h>

TEST(Fd, MoveOnlyAndCloses) {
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
