/*
 * Checks SnapshotReader one primitive at a time: hand-written or builder-made bytes go into a
 * StringSource, a reader is laid over it, and the value, the error text and the byte position are
 * compared with fixed expectations. A reader moves forward through its source, so reading the same
 * bytes twice takes a second source and reader. Capture, tap and checksum are exercised through
 * the ordinary read and skip calls, since they observe bytes as those calls consume them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "snapshot/crc64.h"
#include "snapshot/snapshot_reader.h"
#include "support/alloc_watch.h"
#include "support/rdb_builder.h"

// The top two bits of the first byte choose the form: 00 keeps six bits, 01 adds a byte for 14
// bits, and the bytes 80 and 81 announce 32 and 64 big-endian bits. So 40 64 is 0 << 8 | 0x64 =
// 100, and 7F FF is 0x3FFF = 16383, the largest 14-bit value. A leading 11 belongs to string
// encodings and is refused here.
TEST(QuorelSnapshotReader, LengthForms) {
    struct Case {
        std::string bytes;
        uint64_t want;
        const char* err;
    } cases[] = {
        {hex("0A"), 10, ""},
        {hex("40 64"), 100, ""},
        {hex("7F FF"), 16383, ""},
        {hex("80 00 00 40 00"), 16384, ""},
        {hex("81 00 00 00 01 00 00 00 00"), uint64_t{1} << 32, ""},
        {hex("81 FF FF FF FF FF FF FF FF"), ~uint64_t{0}, ""},
        {hex("82"), 0, "unknown length encoding 0x82"},
        {hex("C0"), 0, "string encoding where a length belongs"},
        {hex("80 00 00"), 0, "unexpected end of input"},
    };
    for (const auto& c : cases) {
        StringSource src(c.bytes);
        SnapshotReader r(src, "test", 100);
        uint64_t v = 0;
        Error e = r.readLen(v);
        // A case with an error text must fail, and its message has to start with the label given
        // to the reader.
        if (*c.err) {
            EXPECT_NE(e.msg.find(c.err), std::string::npos) << e.msg;
            EXPECT_EQ(e.msg.rfind("test: ", 0), 0u) << e.msg;
            continue;
        }
        EXPECT_FALSE(e) << e.msg;
        EXPECT_EQ(v, c.want);
        EXPECT_EQ(r.bytesRead(), c.bytes.size());
    }
}

TEST(QuorelSnapshotReader, StringsInPieces) {
    std::string big(2 * kPieceBytes + 3, 'b');
    std::string packable;
    // Each append adds five or six bytes, so the loop overshoots three pieces by at most five. The
    // expected count of 4 needs it not to land exactly on the boundary.
    while (packable.size() < 3 * kPieceBytes)
        packable += "lzf-" + std::to_string(packable.size() % 31);
    struct Case {
        const char* name;
        std::string bytes;
        std::string want;
        size_t pieces;
    } cases[] = {
        {"empty", Rdb{}.str("").b, "", 1},
        {"short", Rdb{}.str("abc").b, "abc", 1},
        {"one piece exactly", Rdb{}.str(big.substr(0, kPieceBytes)).b, big.substr(0, kPieceBytes),
         1},
        {"three pieces", Rdb{}.str(big).b, big, 3},
        {"int", hex("C2 15 CD 5B 07"), "123456789", 1},
        {"compressed", Rdb{}.strLzf(packable).b, packable, 4},
        {"compressed, empty", hex("C3 00 00"), "", 1},
    };
    for (const auto& c : cases) {
        StringSource src(c.bytes);
        SnapshotReader r(src);
        std::string got;
        size_t pieces = 0;
        // Comparing offset with the bytes gathered so far rules out gaps, overlaps and reordering,
        // and total must hold the full expanded size from the first piece on. An empty string
        // still brings one piece.
        Error e = r.readStringPieces([&](const Piece& p) {
            EXPECT_EQ(p.offset, got.size()) << c.name;
            EXPECT_EQ(p.total, c.want.size()) << c.name;
            EXPECT_LE(p.bytes.size(), kPieceBytes) << c.name;
            got.append(p.bytes);
            ++pieces;
            return Error{};
        });
        ASSERT_FALSE(e) << c.name << ": " << e.msg;
        EXPECT_TRUE(got == c.want) << c.name;
        EXPECT_EQ(pieces, c.pieces) << c.name;
        EXPECT_EQ(src.remaining(), 0u) << c.name;
        StringSource again(c.bytes);
        SnapshotReader whole(again);
        std::string s;
        ASSERT_FALSE(whole.readString(s)) << c.name;
        EXPECT_TRUE(s == c.want) << c.name;
    }
}

// A capture that would pass its limit reads nothing, so the bytes can be taken up again.
TEST(QuorelSnapshotReader, CaptureStopsBeforeItsLimit) {
    StringSource src("abcdefgh");
    SnapshotReader r(src);
    std::string captured;
    r.startCapture(&captured, 4);
    char buf[8];
    ASSERT_FALSE(r.readRaw(buf, 3));
    EXPECT_FALSE(r.captureOverflowed());
    // Three bytes are held and two more would make five, over the limit of 4. The failed call
    // consumes neither, so after stopCapture the next read yields "de" and the count is 3 + 2 = 5.
    Error e = r.readRaw(buf, 2);
    EXPECT_NE(e.msg.find("capture limit of 4 bytes"), std::string::npos) << e.msg;
    EXPECT_TRUE(r.captureOverflowed());
    EXPECT_EQ(captured, "abc");
    r.stopCapture();
    ASSERT_FALSE(r.passThrough(buf, 2));
    EXPECT_EQ(std::string(buf, 2), "de");
    EXPECT_EQ(r.bytesRead(), 5u);

    // Filling the limit exactly is allowed, and skipped bytes are captured as well.
    StringSource exact("abcd");
    SnapshotReader q(exact);
    std::string all;
    q.startCapture(&all, 4);
    ASSERT_FALSE(q.skipBytes(4));
    EXPECT_EQ(all, "abcd");
    EXPECT_FALSE(q.captureOverflowed());
}

TEST(QuorelSnapshotReader, TapSeesEveryByteAndChecksumCoversThem) {
    std::string bytes = Rdb{}.str("hello").strLzf(std::string(100, 'x')).len(300).b;
    StringSource src(bytes);
    SnapshotReader r(src);
    std::string tapped;
    r.setTap([&](std::string_view v) {
        tapped.append(v);
        return Error{};
    });
    std::string s;
    uint64_t n;
    ASSERT_FALSE(r.readString(s));
    // A skipped string must still pass through the tap and the checksum, in its encoded bytes
    // rather than its expanded ones.
    ASSERT_FALSE(r.skipString());
    ASSERT_FALSE(r.readLen(n));
    EXPECT_EQ(tapped, bytes);
    EXPECT_EQ(r.crc(), crc64(0, bytes));
}

TEST(QuorelSnapshotReader, LengthsBeyondTheInputFailBeforeAllocating) {
    const uint64_t huge = uint64_t{1} << 40;
    std::string cases[] = {
        Rdb{}.len(huge).raw("abc").b,
        Rdb{}.u8(0xC3).len(huge).len(10).raw("abc").b,
    };
    for (const auto& bytes : cases) {
        AllocWatch watch;
        StringSource src(bytes);
        SnapshotReader r(src);
        std::string s;
        Error e = r.readString(s);
        EXPECT_NE(e.msg.find("1099511627776 bytes"), std::string::npos) << e.msg;
        // The claimed 2^40 bytes have to be compared with what the input has left before a buffer
        // is sized from them.
        EXPECT_LT(watch.largestBytes(), 4096u);
    }
}

TEST(QuorelSnapshotReader, TextDoubles) {
    struct Case {
        std::string bytes;
        double want;
        bool ok;
    } cases[] = {
        {hex("03") + "1.5", 1.5, true}, {hex("05") + "-1e-7", -1e-7, true},
        {hex("FE"), INFINITY, true},    {hex("FF"), -INFINITY, true},
        {hex("03") + "1.x", 0, false},  {hex("00"), 0, false},
    };
    for (const auto& c : cases) {
        StringSource src(c.bytes);
        SnapshotReader r(src);
        double d = 0;
        Error e = r.readTextDouble(d);
        EXPECT_EQ(!e, c.ok) << e.msg;
        if (c.ok) {
            EXPECT_EQ(d, c.want);
        }
    }
    // NaN is unequal to itself, so it cannot share the table's comparison. The reader accepts it;
    // refusing it as a score is the value decoder's job.
    StringSource nan(hex("FD"));
    SnapshotReader r(nan);
    double d = 0;
    ASSERT_FALSE(r.readTextDouble(d));
    EXPECT_TRUE(std::isnan(d));
}
