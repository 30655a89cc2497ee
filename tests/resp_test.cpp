/*
 * Checks both directions of the protocol code: encodeCommand must give exact bytes, and parseReply
 * must give the number of bytes it used and the reply it filled in. A count of 0 with an ok result
 * means the input stops short of a full reply, while malformed input is an error.
 */
#include "resp.h"

#include <gtest/gtest.h>

#include <string>

TEST(Resp, EncodeCommand) {
    EXPECT_EQ(encodeCommand({"SET", "k", std::string_view("a\0b", 3)}),
              std::string("*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$3\r\na\0b\r\n", 29));
    // 4 bytes for the array line, then 14, 9 and 7 for the arguments with their length lines.
    EXPECT_EQ(encodeCommand({"REPLCONF", "ACK", "0"}).size(), 34u);
}

TEST(Resp, Replies) {
    struct Case {
        std::string in;
        size_t used;
        Reply::Type type;
        std::string str;
    } cases[] = {
        {"+OK\r\n", 5, Reply::Type::Status, "OK"},
        {"-BUSYKEY Target key name already exists.\r\n", 42, Reply::Type::Error,
         "BUSYKEY Target key name already exists."},
        {":42\r\n", 5, Reply::Type::Integer, ""},
        {"$3\r\na\r\n\r\n+OK\r\n", 9, Reply::Type::Bulk, "a\r\n"},
        {"$-1\r\n", 5, Reply::Type::Nil, ""},
        {"*2\r\n+OK\r\n-ERR x\r\n", 17, Reply::Type::Array, ""},
        {"+O", 0, Reply::Type::Nil, ""},
        {"$5\r\nab", 0, Reply::Type::Nil, ""},
        {"*2\r\n+OK\r\n", 0, Reply::Type::Nil, ""},
    };
    for (const auto& c : cases) {
        Reply r;
        auto used = parseReply(c.in, r);
        ASSERT_TRUE(used.ok()) << c.in;
        EXPECT_EQ(used.value, c.used) << c.in;
        // Input that stops short gives no finished reply to compare.
        if (c.used == 0) continue;
        EXPECT_EQ(r.type, c.type) << c.in;
        EXPECT_EQ(r.str, c.str) << c.in;
    }
    Reply exec;
    ASSERT_TRUE(parseReply("*3\r\n+OK\r\n:1\r\n-WRONGTYPE bad\r\n", exec).ok());
    ASSERT_NE(exec.firstError(), nullptr);
    EXPECT_EQ(exec.firstError()->str, "WRONGTYPE bad");
    Reply bad;
    EXPECT_FALSE(parseReply("?what\r\n", bad).ok());
    EXPECT_FALSE(parseReply("$x\r\n", bad).ok());
}
