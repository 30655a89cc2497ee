// The checkpoint's value, as the tool writes it into the target and reads it back strictly.

#include "target/checkpoint.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string kId = "8b2d6f1e0c9a7b3d5e4f2a1b0c9d8e7f6a5b4c3d";

}  // namespace

TEST(QuorelCheckpoint, ValueIsReadStrictly) {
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
