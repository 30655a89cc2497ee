// The snapshot formats of both engines: which release writes which format, what a type byte
// stands for in each, and which server reads what another wrote.

#include "snapshot/rdb_format.h"

#include <gtest/gtest.h>

#include "snapshot/value_walker.h"

// Zero is the answer for a release that cannot be mapped: a major number with no minor part ("7"),
// no text at all, a part that is not a number, the engine name keydb, or a release below the
// covered range such as 2.4.0. An empty engine name still gets an answer, 9 for 6.2.14.
TEST(QuorelRdbFormat, ServerReleases) {
    struct Case {
        const char* engine;
        const char* release;
        int version;
    } cases[] = {
        {"redis", "7.0.15", 10}, {"redis", "7.2.6", 11},  {"redis", "7.4.1", 12},
        {"redis", "8.0.6", 12},  {"", "6.2.14", 9},       {"redis", "5.0.7", 9},
        {"redis", "4.0.14", 8},  {"redis", "3.2.12", 7},  {"redis", "2.8.24", 6},
        {"redis", "2.4.0", 0},   {"redis", "7", 0},       {"redis", "", 0},
        {"redis", "seven.2", 0}, {"valkey", "7.2.5", 11}, {"valkey", "8.1.1", 11},
        {"valkey", "9.0.0", 80}, {"valkey", "9.1.2", 80}, {"valkey", "7.0.0", 0},
        {"keydb", "6.3.4", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rdbVersionOfServer(c.engine, c.release), c.version)
            << c.engine << " " << c.release;
}

// Byte 22 is a hash with field expiry in both engines' formats, but not the same one; Valkey's
// formats have none of Redis's 23 to 25.
TEST(QuorelRdbFormat, TypeBytes) {
    struct Case {
        int byte;
        int version;
        int type;  // -1: none
    } cases[] = {
        {0, 10, kRdbString},
        {21, 11, kRdbStreamListpacks3},
        {21, 80, kRdbStreamListpacks3},
        {22, 12, kRdbHashMetadataPreGa},
        {22, 80, kRdbValkeyHash2},
        {25, 12, kRdbHashListpackEx},
        {23, 80, -1},
        {25, 80, -1},
        {26, 12, -1},
        {8, 12, -1},
        {8, 80, -1},
        {7, 80, kRdbModule2},
    };
    for (const auto& c : cases) {
        auto t = valueTypeIn(static_cast<uint8_t>(c.byte), c.version);
        // An absent type is folded into -1, which no byte can equal, so one comparison covers both
        // outcomes.
        EXPECT_EQ(t ? int(*t) : -1, c.type) << "byte " << c.byte << " in format " << c.version;
        if (t) {
            // The way back must give the byte as stored: 22 in format 80 becomes kRdbValkeyHash2,
            // a different constant from Redis's type for 22, yet typeByteOf has to return 22 for
            // it.
            EXPECT_EQ(typeByteOf(*t), c.byte);
        }
    }
}

// Numeric order alone does not decide this: 80 reads 10 and 11 but refuses 12, although 12 is the
// smaller number. Format 0 neither reads nor is read.
TEST(QuorelRdbFormat, WhoReadsWhat) {
    struct Case {
        int reader, written;
        bool reads;
    } cases[] = {
        {10, 10, true},  {10, 11, false}, {12, 11, true},  {12, 80, false},
        {80, 11, true},  {80, 10, true},  {80, 12, false}, {80, 80, true},
        {11, 80, false}, {80, 81, false}, {10, 0, false},  {0, 10, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(formatReads(c.reader, c.written), c.reads) << c.reader << " reads " << c.written;

    struct Has {
        int version;
        uint8_t type;
        bool has;
    } types[] = {
        {10, kRdbSetListpack, false},    {11, kRdbSetListpack, true},
        {80, kRdbSetListpack, true},     {12, kRdbHashListpackEx, true},
        {80, kRdbHashListpackEx, false}, {80, kRdbValkeyHash2, true},
        {12, kRdbValkeyHash2, false},    {11, kRdbValkeyHash2, false},
        {80, kRdbModule2, true},         {10, kRdbStreamListpacks3, false},
    };
    for (const auto& h : types)
        EXPECT_EQ(formatHasType(h.version, h.type), h.has)
            << "type " << int(h.type) << " in format " << h.version;

    for (int v : {12, 80}) EXPECT_TRUE(formatHasFieldExpiry(v)) << v;
    for (int v : {0, 10, 11}) EXPECT_FALSE(formatHasFieldExpiry(v)) << v;
    for (int v : {1, 12, 80}) EXPECT_TRUE(readableFormat(v)) << v;
    // The readable numbers have a gap: 13 and 79 lie between the readable 12 and 80 and must still
    // be refused.
    for (int v : {0, 13, 79, 81}) EXPECT_FALSE(readableFormat(v)) << v;
}
