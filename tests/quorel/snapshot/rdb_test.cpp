/*
 * Exercises the snapshot reader from the bottom up: the CRC-64 and LZF codecs, then RdbParser over
 * hand-built bytes, then the hand-over of large values, and last the same parser against running
 * servers. Hand-built snapshots come from the Rdb builder, go through a ByteSource into RdbParser,
 * and come out as entries whose payloads are compared with dumpOf or decoded into a DecodedValue.
 * The server tests fill a server with commands, take its replica stream with receiveSnapshot, and
 * hold the result against DUMP and the read commands. Filling has to finish before the snapshot is
 * taken, and the snapshot's keys are matched by database number and name together.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "snapshot/crc64.h"
#include "snapshot/dump_payload.h"
#include "snapshot/lzf.h"
#include "snapshot/rdb.h"
#include "snapshot/value_walker.h"
#include "support/alloc_watch.h"
#include "support/decoded_value.h"
#include "support/proc.h"
#include "support/rdb_builder.h"
#include "support/redis.h"
#include "support/resp_client.h"

namespace {

// Error and entries are kept side by side, because a parse that fails late has already delivered
// the entries before the failure, and tests look at both.
struct Parsed {
    Error err;
    std::vector<RdbEntry> entries;
    uint64_t bytesRead = 0;
};

// Runs one parse over bytes held in memory. The position is taken after parse returns whether it
// succeeded or not; EveryTruncationFails relies on it being meaningful after a failure.
Parsed parseAll(const std::string& bytes) {
    StringSource src(bytes);
    RdbParser p(src);
    Parsed out;
    out.err = p.parse([&](RdbEntry&& e) {
        out.entries.push_back(std::move(e));
        return Error{};
    });
    out.bytesRead = p.bytesRead();
    return out;
}

// The streaming decoder over a whole block, with the largest pull and piece it made.
struct Streamed {
    std::string out;
    Error err;
    size_t largestPull = 0, largestPiece = 0;
};

// Drives the streaming decoder with two callbacks, one that feeds it from the block and one that
// collects its output, and notes the largest request on either side. The default piece is the
// smallest size the decoder accepts, which makes it cross piece boundaries as often as possible.
Streamed lzfStream(std::string_view in, uint64_t outLen, size_t piece = kLzfMinPiece) {
    Streamed s;
    size_t at = 0;
    s.err = lzfDecompressStream(
        in.size(), outLen, piece,
        [&](char* buf, size_t n) {
            // Written as a subtraction because at never exceeds in.size(), so the check cannot
            // overflow however large n is. The message lacks the decoder's "lzf: " prefix on
            // purpose of the checks below: LzfRejectsCorruptInput looks for that prefix, so a
            // decoder that reads too far shows up there as a failure.
            if (n > in.size() - at) return Error{"pulled past the block"};
            std::memcpy(buf, in.data() + at, n);
            at += n;
            s.largestPull = std::max(s.largestPull, n);
            return Error{};
        },
        [&](std::string_view p) {
            s.out.append(p);
            s.largestPiece = std::max(s.largestPiece, p.size());
            return Error{};
        });
    return s;
}

// A linear congruential generator that takes bits 16 to 23 of each state, so equal arguments give
// equal bytes and a longer result begins with the shorter one. The 32-bit state wraps, which
// unsigned arithmetic defines. The output gives LZF little to compress.
std::string pseudoRandomBytes(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    for (auto& ch : s) {
        seed = seed * 1103515245 + 12345;
        ch = static_cast<char>(seed >> 16);
    }
    return s;
}

// A bit-at-a-time CRC to hold the library's result against. It is the reflected form: the low bit
// leaves first, the constant is the polynomial with its bits reversed, the state starts at zero
// and nothing is inverted at the end. Changing any of these gives a different checksum.
uint64_t crc64Bitwise(std::string_view s) {
    uint64_t crc = 0;
    for (unsigned char c : s) {
        crc ^= c;
        for (int i = 0; i < 8; ++i) crc = (crc & 1) ? (crc >> 1) ^ 0x95AC9329AC4BC9B5ULL : crc >> 1;
    }
    return crc;
}

}  // namespace

TEST(QuorelRdbCodec, Crc64KnownVectors) {
    // The digits 1 to 9 are the customary check input for CRC algorithms, so this pins the
    // polynomial, the bit order and the start value at once.
    EXPECT_EQ(crc64(0, "123456789"), 0xE9C6D914C4B8D9CAULL);
    // DUMP of SET mykey 10 on a 7.0 server.
    EXPECT_EQ(crc64(0, std::string("\x00\xC0\x0A\x0A\x00", 5)), 0xBB63AE0E45579F6EULL);
    // The footer is the format number in two bytes, low byte first (0A 00), then the checksum in
    // eight, also low byte first. The sum covers the type byte, the value and the format number,
    // so 0xBB63AE0E45579F6E ends the payload as 6E 9F 57 45 0E AE 63 BB.
    EXPECT_EQ(dumpOf(0, "\xC0\x0A"),
              std::string("\x00\xC0\x0A\x0A\x00\x6E\x9F\x57\x45\x0E\xAE\x63\xBB", 13));
    EXPECT_EQ(crc64(0, ""), 0u);
}

TEST(QuorelRdbCodec, Crc64TablePathMatchesBitwiseAndIsIncremental) {
    std::string data;
    for (int i = 0; i < 300; ++i) data.push_back(static_cast<char>(i * 131 + 7));
    // The lengths sit on both sides of 8, 16 and 64, where code that works in blocks has to hand
    // the rest to a byte loop.
    for (size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 63, 64, 65, 300}) {
        std::string_view s(data.data(), n);
        uint64_t whole = crc64(0, s);
        EXPECT_EQ(whole, crc64Bitwise(s)) << n;
        // Feeding the result of the first part in as the start value must continue the sum as if
        // there had been no cut. The parser and HugeValueSource need this, since they see a
        // snapshot in pieces. A cut at 0 or at n also covers an empty part.
        for (size_t cut = 0; cut <= n; cut += 5)
            EXPECT_EQ(crc64(crc64(0, s.substr(0, cut)), s.substr(cut)), whole) << n << "/" << cut;
    }
}

// A control byte below 0x20 starts a literal run of that value plus one. Otherwise its top three
// bits plus 2 are the copy length, 7 meaning that another length byte is added, and its low five
// bits with the next byte are the distance minus one. So E0 0A 00 copies 7 + 10 + 2 = 19 bytes
// from distance 1, and with the literal 'a' gives 20. Strings carry explicit sizes because they
// hold zero bytes, and are split so a hex escape does not swallow the letters after it.
TEST(QuorelRdbCodec, LzfDecompresses) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {std::string("\x02"
                     "abc",
                     4),
         "abc"},  // literal run
        {std::string("\x00"
                     "a\x60\x00",
                     4),
         std::string(6, 'a')},  // overlapping, distance 1
        {std::string("\x00"
                     "a\xE0\x0A\x00",
                     5),
         std::string(20, 'a')},  // extended length
        {std::string("\x02"
                     "abc\x20\x02",
                     6),
         "abcabc"},  // distance 3
        {std::string("\x01"
                     "xy\x40\x01\x00"
                     "z",
                     7),
         "xyxyxyz"},  // copy then literal
        {"", ""},
    };
    for (const auto& c : cases) {
        auto r = lzfDecompress(c.in, c.out.size());
        ASSERT_TRUE(r.ok()) << r.err.msg;
        EXPECT_EQ(r.value, c.out);
        // The streaming decoder must agree with the whole-block one on the same input; the two are
        // tested as a pair throughout.
        Streamed s = lzfStream(c.in, c.out.size());
        EXPECT_FALSE(s.err) << s.err.msg;
        EXPECT_EQ(s.out, c.out);
    }
}

// Each block breaks a single rule, in reading or in the declared size. In the third, one literal
// plus a copy of five makes 6 bytes where 4 were declared, so the copy must be stopped by the
// output bound and not merely by the end of the input.
TEST(QuorelRdbCodec, LzfRejectsCorruptInput) {
    struct Case {
        std::string in;
        size_t outLen;
    } cases[] = {
        {std::string("\x20\x00", 2), 3},  // reference before the start
        {std::string("\x02"
                     "abc",
                     4),
         2},  // output past the declared length
        {std::string("\x00"
                     "a\x60\x00",
                     4),
         4},  // copy past the declared length
        {std::string("\x05"
                     "ab",
                     3),
         6},  // literal cut short
        {std::string("\x00"
                     "a\xE0",
                     3),
         20},  // reference cut short
        {std::string("\x00"
                     "a\x60",
                     3),
         6},  // distance byte missing
        {std::string("\x02"
                     "abc",
                     4),
         5},  // expands to less than declared
        {std::string("\x00"
                     "a",
                     2),
         size_t{1} << 40},  // more than the input can hold
    };
    for (const auto& c : cases) {
        // The last case declares 2^40 bytes for a two-byte block. A decoder that reserved the
        // declared length before checking it against the input would ask for a tebibyte here.
        EXPECT_FALSE(lzfDecompress(c.in, c.outLen).ok()) << c.outLen;
        Streamed s = lzfStream(c.in, c.outLen);
        // Checking the prefix, not just the presence of an error, shows that the decoder itself
        // refused the block and did not run into the feeding callback's own limit.
        EXPECT_EQ(s.err.msg.rfind("lzf: ", 0), 0u) << c.outLen << ": " << s.err.msg;
    }
}

// Output leaves in pieces and input arrives in pulls no larger than the piece size, while
// references still reach the full window back across piece boundaries.
TEST(QuorelRdbCodec, LzfStreamsThroughABoundedWindow) {
    std::string noise = pseudoRandomBytes(kLzfWindow, 7);
    std::string farBack;  // literals, then references exactly one window back
    // Each round writes control byte 31, a literal run of 32 bytes, followed by the next 32 bytes
    // of noise, until a full window of literals is out.
    for (size_t i = 0; i < noise.size(); i += 32)
        farBack += Rdb{}.u8(31).raw(noise.substr(i, 32)).b;
    // FF FF FF is a copy of 7 + 255 + 2 = 264 bytes from distance 31 * 256 + 255 + 1 = 8192, the
    // largest the encoding can express. A decoder that drops history one byte too early fails on
    // the first of these. The expected length below adds 100 times 264 for them.
    for (int i = 0; i < 100; ++i) farBack += hex("FF FF FF");
    std::string mixed;
    // Names repeat every 50 rounds, with up to 39 bytes of noise between them, so the compressor
    // emits literals and copies in turn. The start i stays below 3000 and so inside the noise;
    // substr throws when its start lies past the end.
    for (int i = 0; i < 3000; ++i)
        mixed += "item-" + std::to_string(i % 50) + noise.substr(i, i % 40);
    struct Case {
        const char* name;
        std::string block;
        size_t outLen;
    } cases[] = {
        {"window-long references", farBack, kLzfWindow + 100 * 264},
        {"mixed", lzfCompress(mixed), mixed.size()},
        {"incompressible", lzfCompress(noise), noise.size()},
        {"one long run", lzfCompress(std::string(200000, 'r')), 200000},
    };
    for (const auto& c : cases) {
        auto whole = lzfDecompress(c.block, c.outLen);
        ASSERT_TRUE(whole.ok()) << c.name << ": " << whole.err.msg;
        // The smallest piece forces the most boundaries, and a mebibyte is larger than the output
        // of each case, so the same block is also decoded with no need to split it.
        for (size_t piece : {kLzfMinPiece, size_t{4096}, size_t{1} << 20}) {
            Streamed s = lzfStream(c.block, c.outLen, piece);
            ASSERT_FALSE(s.err) << c.name << ": " << s.err.msg;
            // Comparing inside EXPECT_TRUE keeps a mismatch from printing up to 200000 bytes
            // twice; the case name and piece size are enough to repeat it.
            EXPECT_TRUE(s.out == whole.value) << c.name << " in pieces of " << piece;
            EXPECT_LE(s.largestPiece, piece) << c.name;
            EXPECT_LE(s.largestPull, piece) << c.name;
        }
    }
    // The block itself is valid, one literal 'a', so the error can come only from the piece size
    // of 100.
    EXPECT_EQ(lzfStream(hex("00 61"), 1, 100).err.msg, "lzf: piece size below the minimum");
}

namespace {

// One value of every type the parser walks, with the key each is stored under.
struct ValueCase {
    const char* name;
    uint8_t type;
    // The value's bytes as they follow the key in a snapshot, without the type byte and without a
    // payload footer.
    std::string value;
};

// Gives one or more bodies for each of the types 0 to 21 except 6 and 8. The parser only has to
// find where a value ends, so strings that would hold a packed encoding carry filler such as
// "ziplist" here; these values can be captured but not decoded. decodableValues below is the set
// with real contents.
std::vector<ValueCase> everyValueType() {
    auto r = [] { return Rdb{}; };
    // The string form C3 is followed by the compressed length, 5, the plain length, 20, and the
    // block. Here it stands in places where a string is expected inside a container too, to check
    // that a nested compressed string is skipped by its compressed length.
    std::string lzfText = std::string("\xC3", 1) + Rdb{}.len(5).len(20).b +
                          std::string(
                              "\x00"
                              "a\xE0\x0A\x00",
                              5);  // 20 x 'a'
    // A stream ID is 16 raw bytes with both halves big-endian, unlike the delivery and seen times
    // below, which are little-endian.
    std::string id1 = Rdb{}.be(1700000000000ULL, 8).be(0, 8).b;
    std::string id2 = Rdb{}.be(1700000000000ULL, 8).be(1, 8).b;
    // A stream: one node, counters, a group with a two-entry PEL and one consumer.
    auto stream = [&](int form) {
        Rdb s;
        s.len(1).str(id1).str("listpack-of-entries");
        s.len(2).len(1700000000000ULL).len(1);  // length, last ID
        // The second stream form adds five counters after the last ID: the first ID and the
        // highest deleted ID as two numbers each, then the count of entries added. Reading them in
        // the first form, or missing them in the later ones, would shift what follows.
        if (form >= 2) s.len(1700000000000ULL).len(0).len(0).len(0).len(3);
        s.len(2);  // groups
        s.str("g1").len(1700000000000ULL).len(1);
        if (form >= 2) s.len(~uint64_t{0});  // entries read unknown: all ones
        // The group's pending list holds, for each entry, the raw ID, an eight-byte delivery time
        // and a delivery count of its own, here 1 and 4.
        s.len(2).raw(id1).le(1700000000123ULL, 8).len(1).raw(id2).le(1700000000456ULL, 8).len(4);
        s.len(1).str("alice").le(1700000000999ULL, 8);
        // Only the third form has the consumer's active time, between its seen time and its
        // pending list.
        if (form >= 3) s.le(1700000000888ULL, 8);
        // A consumer's pending list is bare IDs that refer to the group's list above; times and
        // counts are not repeated.
        s.len(2).raw(id1).raw(id2);
        // A second group with no pending entries and no consumers checks that zero counts leave
        // the reader at the right place for what follows.
        s.str("g2").len(0).len(0);
        if (form >= 2) s.len(0);
        s.len(0).len(0);
        return s.b;
    };
    // In "zset-text" a score is a length byte and digits, except that 253, 254 and 255 stand for
    // NaN, plus and minus infinity and have no digits after them. In "module" the ID is followed
    // by pairs of opcode and data: 2 and 1 take an integer, 3 four bytes, 4 eight bytes, 5 a
    // string, and 0 ends the value, so a wrong width for one of them loses the end marker.
    return {
        {"str-plain", 0, r().str("bar").b},
        {"str-empty", 0, r().str("").b},
        {"str-int8", 0, "\xC0\x0A"},
        {"str-int16", 0, "\xC1\xE8\x03"},
        {"str-int32", 0, std::string("\xC2\xA0\x86\x01\x00", 5)},
        {"str-lzf", 0, lzfText},
        {"str-long", 0, r().str(std::string(300, 'x')).b},
        {"str-len32", 0, r().u8(0x80).be(3, 4).raw("abc").b},  // wider length forms than needed
        {"str-len64", 0, r().u8(0x81).be(2, 8).raw("ab").b},
        {"list-plain", 1, r().len(2).str("a").raw(lzfText).b},
        {"set-plain", 2, r().len(2).str("m1").raw("\xC0\x05").b},
        {"zset-text", 3,
         r().len(4).str("a").u8(3).raw("1.5").str("b").u8(253).str("c").u8(254).str("d").u8(255).b},
        {"hash-plain", 4,
         r().len(2).str("f1").str("v1").str("f2").raw(std::string("\xC1\x00\x01", 3)).b},
        {"zset-binary", 5,
         r().len(2).str("a").le(0x3FF8000000000000ULL, 8).str("b").le(0x7FF0000000000000ULL, 8).b},
        {"module", 7,
         r().len(0x1234567890ABCDEFULL)
             .len(2)
             .len(7)
             .len(3)
             .le(0, 4)
             .len(4)
             .le(0, 8)
             .len(5)
             .str("blob")
             .len(1)
             .len(9)
             .len(0)
             .b},
        {"hash-zipmap", 9, r().str("zipmap-blob").b},
        {"list-ziplist", 10, r().str("ziplist-blob").b},
        {"set-intset", 11, r().str(std::string("\x02\x00\x00\x00\x01\x00\x00\x00\x07\x00", 10)).b},
        {"zset-ziplist", 12, r().str("ziplist").b},
        {"hash-ziplist", 13, r().str("ziplist").b},
        {"list-quicklist", 14, r().len(2).str("zl1").raw(lzfText).b},
        {"stream-1", 15, stream(1)},
        {"hash-listpack", 16, r().str("listpack").b},
        {"zset-listpack", 17, r().str("listpack").b},
        {"list-quicklist2", 18, r().len(2).len(2).str("packed").len(1).raw(lzfText).b},
        {"stream-2", 19, stream(2)},
        {"set-listpack", 20, r().str("listpack").b},
        {"stream-3", 21, stream(3)},
    };
}

// Header, aux fields, functions, module data, two databases, per-key attributes, odd key forms.
std::string fullSnapshot() {
    Rdb s;
    s.header(10);
    s.u8(0xFA).str("redis-ver").str("7.0.15");
    s.u8(0xFA).str("redis-bits").raw("\xC0\x40");
    s.u8(0xFA).str("repl-offset").raw(std::string("\xC2\x40\xE2\x01\x00", 5));
    // After the module's ID come opcode 2 and the phase, 1 for data saved before the keys. The two
    // fives that follow differ in meaning: the first is the integer that belongs to the opcode 2
    // before it, the second is the opcode for the string "aux".
    s.u8(0xF7).len(0xABCDEF).len(2).len(1).len(2).len(5).len(5).str("aux").len(0);
    s.u8(0xF5).str("#!lua name=lib\nredis.register_function('f', function() return 1 end)");
    // The release-candidate form of a function is split into name, engine, a flag for the
    // description, the description and the code, where 0xF5 above carries one string.
    s.u8(0xF6).str("old").str("LUA").len(1).str("desc").str("return 1");
    // The two numbers after 0xFB are only size hints for the database. Here 30 keys are announced
    // and 31 follow, and the parse must not depend on them.
    s.u8(0xFE).len(0).u8(0xFB).len(30).len(2);
    for (const auto& c : everyValueType()) s.u8(c.type).str(c.name).raw(c.value);
    // The expiry in milliseconds takes eight bytes and the idle time is a length; the next key has
    // its expiry in seconds in four bytes and its access frequency in a single byte. These
    // attributes precede the type byte of the key they belong to.
    s.u8(0xFC).le(1700000000000ULL, 8).u8(0xF8).len(3600).u8(0).str("ttl-ms").str("v");
    s.u8(0xFD).le(1700000000, 4).u8(0xF9).u8(7).u8(0).str("ttl-sec").str("v");
    s.u8(0).str("no-ttl").str("v");  // attributes must not leak to the next key
    s.u8(0xFE).len(300).u8(0xFB).len(4).len(0);
    // Keys may be stored as integers or compressed like any string and must come out as text: C0
    // 7B is 123, C1 18 FC is 0xFC18 or -1000, and C2 00 00 00 80 is the lowest 32-bit number,
    // where a sign slip would show.
    s.u8(0).raw("\xC0\x7B").str("int8 key");
    s.u8(0).raw("\xC1\x18\xFC").str("int16 key");
    s.u8(0).raw(std::string("\xC2\x00\x00\x00\x80", 5)).str("int32 key");
    s.u8(0)
        .raw(std::string("\xC3\x05\x14\x00"
                         "k\xE0\x0A\x00",
                         8))
        .str("lzf key");
    s.u8(0).str(std::string("\x00\xFF\r\n", 4)).str("binary key");
    // Module data with phase 2 comes after the last key, and this one has no data before its end
    // marker.
    s.u8(0xF7).len(0xABCDEF).len(2).len(2).len(0);
    return s.finish();
}

}  // namespace

TEST(QuorelRdbParse, EveryOpcodeAndValueType) {
    std::string bytes = fullSnapshot();
    // Eight more bytes follow the snapshot, so a parser that reads ahead of what it needs would be
    // caught. That matters for a replica stream, where the bytes after the checksum belong to the
    // protocol.
    StringSource src(bytes + "trailing");
    RdbParser p(src);
    std::map<std::string, std::string> aux;
    p.setAuxHandler([&](const std::string& k, const std::string& v) { aux[k] = v; });
    std::vector<RdbEntry> got;
    Error err = p.parse([&](RdbEntry&& e) {
        got.push_back(std::move(e));
        return Error{};
    });
    ASSERT_FALSE(err) << err.msg;
    EXPECT_EQ(p.version(), 10);
    EXPECT_EQ(p.bytesRead(), bytes.size());
    EXPECT_EQ(src.remaining(), 8u);  // nothing read past the checksum
    // No function handler is set here, so both forms of a function are counted as skipped, and
    // both pieces of module data as well.
    EXPECT_EQ(p.functionsSkipped(), 2u);
    EXPECT_EQ(p.moduleAuxSkipped(), 2u);
    // Integer-encoded values reach the handler as decimal text: C0 40 becomes "64" and C2 40 E2 01
    // 00 becomes "123456".
    EXPECT_EQ(aux, (std::map<std::string, std::string>{
                       {"redis-ver", "7.0.15"}, {"redis-bits", "64"}, {"repl-offset", "123456"}}));

    auto cases = everyValueType();
    ASSERT_EQ(got.size(), cases.size() + 3 + 5);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(got[i].key, cases[i].name);
        EXPECT_EQ(got[i].db, 0);
        EXPECT_EQ(got[i].expireMs, -1);
        // The payload must hold the value's bytes exactly as stored, even a length written in a
        // wider form than needed, with just the type byte in front and the footer behind.
        // Normalising a value on the way would fail this.
        EXPECT_EQ(got[i].payload, dumpOf(cases[i].type, cases[i].value));
    }
    // Entries arrive in file order, so the three keys with attributes follow the value cases and
    // the five keys of database 300 follow those.
    const RdbEntry* rest = &got[cases.size()];
    EXPECT_EQ(rest[0].expireMs, 1700000000000LL);
    EXPECT_EQ(rest[0].idleSec, 3600);
    EXPECT_EQ(rest[0].freq, -1);
    // This key's expiry was written as 1700000000 seconds and is reported in milliseconds, the
    // same unit as the other form.
    EXPECT_EQ(rest[1].expireMs, 1700000000000LL);
    EXPECT_EQ(rest[1].freq, 7);
    EXPECT_EQ(rest[1].idleSec, -1);
    EXPECT_EQ(rest[2].expireMs, -1);
    EXPECT_EQ(rest[2].freq, -1);
    std::vector<std::string> keys;
    for (int i = 3; i < 8; ++i) {
        EXPECT_EQ(rest[i].db, 300);
        keys.push_back(rest[i].key);
    }
    EXPECT_EQ(keys,
              (std::vector<std::string>{"123", "-1000", "-2147483648", "k" + std::string(19, 'k'),
                                        std::string("\x00\xFF\r\n", 4)}));
}

TEST(QuorelRdbParse, FunctionLibrariesGoToTheirHandler) {
    std::string bytes = fullSnapshot();
    StringSource src(bytes);
    RdbParser p(src);
    std::vector<std::string> libs;
    p.setFunctionHandler([&](std::string&& code) {
        libs.push_back(std::move(code));
        return Error{};
    });
    Error err = p.parse([](RdbEntry&&) { return Error{}; });
    ASSERT_FALSE(err) << err.msg;
    ASSERT_EQ(libs.size(), 1u);
    EXPECT_EQ(libs[0].rfind("#!lua name=lib\n", 0), 0u);
    // With a handler set, the 0xF5 library goes to it and is no longer counted; the 0xF6 one is
    // still skipped.
    EXPECT_EQ(p.functionsSkipped(), 1u);  // the release-candidate form has no loadable code

    StringSource again(bytes);
    RdbParser q(again);
    // An error from the function handler ends the parse and reaches the caller unchanged, without
    // the parser's own prefix.
    q.setFunctionHandler([](std::string&&) { return Error{"target refused"}; });
    EXPECT_EQ(q.parse([](RdbEntry&&) { return Error{}; }).msg, "target refused");
}

TEST(QuorelRdbParse, WorkedExampleAndChecksumForms) {
    Rdb s;
    s.header(10).u8(0xFE).len(0).u8(0xFB).len(1).len(1);
    s.u8(0xFC).le(1700000000000ULL, 8).u8(0).str("foo").str("bar");
    // Finishing a copy leaves s open, so the same body can be finished again below with a zero
    // checksum.
    std::string good = Rdb{s}.finish();
    auto r = parseAll(good);
    ASSERT_FALSE(r.err) << r.err.msg;
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0].key, "foo");
    EXPECT_EQ(r.entries[0].expireMs, 1700000000000LL);
    EXPECT_EQ(r.entries[0].payload, dumpOf(0, std::string("\x03"
                                                          "bar",
                                                          4)));

    EXPECT_FALSE(parseAll(Rdb{s}.finish(false)).err) << "a zero checksum means none was written";
    std::string bad = good;
    // The last byte is part of the stored checksum, so here the data is intact and the sum is
    // wrong; the next case is the reverse.
    bad.back() ^= 1;
    EXPECT_NE(parseAll(bad).err.msg.find("checksum mismatch"), std::string::npos);
    std::string flipped = good;
    // From the end there are eight checksum bytes and the 0xFF opcode, so position 10 is the 'r'
    // of "bar", which becomes an 's'.
    flipped[flipped.size() - 10] ^= 1;  // inside the value: parses, but the sum disagrees
    EXPECT_NE(parseAll(flipped).err.msg.find("checksum mismatch"), std::string::npos);

    // Version 11 payloads carry 11; before version 5 there is no checksum at all.
    auto v11 = parseAll(Rdb{}.header(11).u8(0).str("k").str("v").finish());
    ASSERT_EQ(v11.entries.size(), 1u);
    // The payload's footer takes the format number of the snapshot it came from, because a server
    // checks that number before it restores the value.
    EXPECT_EQ(v11.entries[0].payload, dumpOf(0, std::string("\x01v", 2), 11));
    Rdb old;
    old.header(4).u8(0).str("k").str("v").u8(0xFF);
    auto v4 = parseAll(old.b);
    EXPECT_FALSE(v4.err) << v4.err.msg;
    // All bytes up to and including 0xFF count as read, and the parser must not wait for eight
    // more that this format does not have.
    EXPECT_EQ(v4.bytesRead, old.b.size());
}

// Cuts the full snapshot after each possible number of bytes, including none, one that ends right
// after 0xFF, and those inside the checksum. Each cut must be an error, because a transfer that
// broke off would otherwise pass for a smaller snapshot. The position reported must not go past
// the bytes there were.
TEST(QuorelRdbParse, EveryTruncationFails) {
    std::string bytes = fullSnapshot();
    for (size_t n = 0; n < bytes.size(); ++n) {
        auto r = parseAll(bytes.substr(0, n));
        ASSERT_TRUE(r.err) << "prefix of " << n << " bytes parsed";
        EXPECT_LE(r.bytesRead, n);
    }
}

TEST(QuorelRdbParse, BadInputIsAnError) {
    // Builds a snapshot that stops right after the value, with no end opcode or checksum, since
    // the parse is expected to fail inside the value.
    auto withKey = [](std::string value, uint8_t type = 0) {
        return Rdb{}.header(10).u8(type).str("k").raw(value).b;
    };
    // A length of 2^60 in the 64-bit form. Adding it to a position or reserving it must not happen
    // before the input has been seen to hold that much.
    std::string huge = Rdb{}.u8(0x81).be(uint64_t{1} << 60, 8).b;
    struct Case {
        const char* name;
        std::string bytes;
        const char* want;
    } cases[] = {
        {"signature", "RADIS0010\xFF", "no REDIS or VALKEY signature"},
        {"version digits", "REDIS00x0\xFF", "bad version digits"},
        {"newer version", Rdb{}.header(13).finish(),
         "snapshot format REDIS0013, which this tool does not read"},
        {"unknown opcode", Rdb{}.header(10).u8(0x08).finish(), "unknown opcode or value type 0x08"},
        {"type past the range", Rdb{}.header(10).u8(26).finish(), "0x1a"},
        {"length encoding", withKey("\x82"), "unknown length encoding 0x82"},
        {"string encoding", withKey("\xC4"), "unknown string encoding 4"},
        {"encoded count", withKey("\xC0", 2), "string encoding where a length belongs"},
        {"huge string", withKey(huge), "unexpected end of input"},
        {"huge key", Rdb{}.header(10).u8(0).raw(huge).b, "unexpected end of input"},
        {"huge list", withKey(huge, 18), "unexpected end of input"},
        // No nodes, eight zero counters, one group whose PEL claims 2^60 entries.
        {"huge stream PEL",
         withKey(Rdb{}
                     .len(0)
                     .len(0)
                     .len(0)
                     .len(0)
                     .len(0)
                     .len(0)
                     .len(0)
                     .len(0)
                     .len(0)
                     .len(1)
                     .str("g")
                     .len(0)
                     .len(0)
                     .len(0)
                     .raw(huge)
                     .b,
                 19),
         "unexpected end of input"},
        {"huge lzf key", Rdb{}.header(10).u8(0).u8(0xC3).len(2).raw(huge).b, "claims"},
        {"corrupt lzf key",
         Rdb{}.header(10).u8(0).u8(0xC3).len(2).len(3).raw(std::string("\x20\x00", 2)).finish(),
         "lzf: back reference before the start"},
        {"list container", withKey(Rdb{}.len(1).len(3).str("x").b, 18),
         "unknown list node container 3"},
        {"module opcode", withKey(Rdb{}.len(1).len(6).b, 7), "unknown module data opcode 6"},
        {"old module form", withKey(Rdb{}.len(1).b, 6), "pre-release form"},
        {"module aux phase", Rdb{}.header(10).u8(0xF7).len(1).len(5).finish(), "phase field"},
        {"database number", Rdb{}.header(10).u8(0xFE).raw(huge).finish(), "out of range"},
    };
    for (const auto& c : cases) {
        auto r = parseAll(c.bytes);
        // Only a telling part of the message is compared, and the prefix apart from it. Together
        // they show that an error of the LZF decoder is passed on with its own text but still
        // marked as coming from the snapshot.
        EXPECT_NE(r.err.msg.find(c.want), std::string::npos) << c.name << ": " << r.err.msg;
        EXPECT_EQ(r.err.msg.rfind("snapshot: ", 0), 0u) << c.name;
    }
}

TEST(QuorelRdbParse, EntryHandlerErrorStopsTheParse) {
    int calls = 0;
    StringSource src(fullSnapshot());
    RdbParser p(src);
    // The error comes from the second entry; a third call would mean the parser went on after
    // being told to stop.
    Error e = p.parse([&](RdbEntry&&) { return ++calls == 2 ? Error{"stop here"} : Error{}; });
    EXPECT_EQ(e.msg, "stop here");
    EXPECT_EQ(calls, 2);
}

TEST(QuorelRdbParse, Version12SlotInfoAndFieldExpiryTypes) {
    // Field, value and expiry follow one another in a listpack, sorted by expiry, with the fields
    // that have none at the end. An expiry of 0 means there is none.
    std::string triplets =
        Listpack{}.str("c").num(3).num(1800000000000).str("a").num(1).num(0).build();
    struct Case {
        uint8_t type;
        // Type 22 stores each field's expiry in full, with 0 for none. Type 24 stores the lowest
        // expiry first and then, for each field, its distance from that plus one: with a minimum
        // of 1800000000000, a stored 1 is that very time and a stored 0 again means none. Types 23
        // and 25 hold the same triplets, 25 with the minimum in front.
        std::string value;
    } cases[] = {
        {22, hex("02 81 00 00 01 BA 60 D3 38 00 01 62 01 32 00 01 61 01 31")},
        {23, Rdb{}.str(triplets).b},
        {24, hex("00 50 5C 18 A3 01 00 00 02 01 01 62 C0 02 00 01 61 C0 01")},
        {25, Rdb{}.le(1800000000000, 8).str(triplets).b},
        {0, Rdb{}.str("plain").b},
    };
    Rdb s;
    s.header(12).u8(0xFA).str("redis-ver").str("7.4.1").u8(0xFE).len(0).u8(0xFB).len(5).len(0);
    for (const auto& c : cases) {
        // The opcode is followed by a slot number and two counts. They must be read past without
        // disturbing the key after them.
        s.u8(0xF4).len(866).len(1).len(0);  // slot info before each slot's keys
        s.u8(c.type).str("key" + std::to_string(c.type)).raw(c.value);
    }
    auto r = parseAll(s.finish());
    ASSERT_FALSE(r.err) << r.err.msg;
    ASSERT_EQ(r.entries.size(), std::size(cases));
    for (size_t i = 0; i < r.entries.size(); ++i)
        EXPECT_EQ(r.entries[i].payload, dumpOf(cases[i].type, cases[i].value, 12)) << i;
}

// Valkey's own format: its signature, its hash with field expiry under Redis's type byte 22, a
// slot migration it was receiving; neither engine's own bytes pass in the other's format.
TEST(QuorelRdbParse, ValkeyFormat80) {
    // Each field and value is followed by an eight-byte little-endian expiry, in which all ones,
    // -1 as a signed number, means none. Redis's type 22 puts the expiry in front of the field and
    // uses 0 for none, so reading one as the other loses its place.
    std::string hash =
        Rdb{}.len(2).str("a").str("1").le(~uint64_t{0}, 8).str("b").str("2").le(1900000000000, 8).b;
    Rdb s;
    s.header(80).u8(0xFA).str("valkey-ver").str("9.1.2").u8(0xFE).len(0).u8(0xFB).len(2).len(0);
    // The import record is a 40-byte name, the number of slot ranges and a first and last slot for
    // each, here 0 to 99 and 200 to 300. The parser has to use the range count to find the next
    // opcode.
    s.u8(0xF3).str(std::string(40, 'n')).len(2).len(0).len(99).len(200).len(300);
    s.u8(22).str("h").raw(hash);
    s.u8(0).str("s").str("plain");
    auto r = parseAll(s.finish());
    ASSERT_FALSE(r.err) << r.err.msg;
    ASSERT_EQ(r.entries.size(), 2u);
    EXPECT_EQ(r.entries[0].payload, dumpOf(22, hash, 80));
    DecodedValue v;
    ASSERT_FALSE(decodeDumpPayload(r.entries[0].payload, v));
    EXPECT_EQ(v.kind, ValueKind::Hash);
    EXPECT_EQ(v.text(), "hash \"a\"=\"1\" \"b\"=\"2\"@1900000000000");

    struct Bad {
        const char* name;
        std::string bytes;
        const char* want;
    } cases[] = {
        {"Valkey's name on Redis's format", "VALKEY011\xFF", "format VALKEY011, which"},
        {"Redis's name on Valkey's format", Rdb{}.header(80).b.replace(0, 6, "REDIS0"),
         "format REDIS0080, which"},
        {"a Valkey format not known yet", Rdb{}.header(81).finish(), "format VALKEY081, which"},
        {"Redis's type 25 in Valkey's format", Rdb{}.header(80).u8(25).str("k").finish(),
         "unknown opcode or value type 0x19"},
        {"a slot import in Redis's format", Rdb{}.header(12).u8(0xF3).finish(),
         "unknown opcode or value type 0xf3"},
    };
    // The signature decides which set of types and opcodes is valid, so each engine's additions
    // must be unknown when met under the other's name.
    for (const auto& c : cases) {
        auto bad = parseAll(c.bytes);
        EXPECT_NE(bad.err.msg.find(c.want), std::string::npos) << c.name << ": " << bad.err.msg;
    }
}

namespace {

// One decodable value of every type the format has.
struct TypedValue {
    const char* name;
    uint8_t type;
    std::string value;
};

// Covers types 0 to 25 except 6 and 8, in encodings that are valid down to the last element,
// because the tests below decode them. Several bodies are compressed or hold integers, so the
// decoder also has to unpack strings inside containers.
std::vector<TypedValue> decodableValues() {
    auto r = [] { return Rdb{}; };
    auto stream = [](int version) {
        StreamBuild s;
        s.version = version;
        // Three entries go into the node and the stream's length is set to 2, since the second is
        // marked as deleted. The third has a different field name from the first, so it cannot
        // take its names from the node's shared list. One entry is pending for consumer "c".
        s.node({{1, 1, {{"f", "v"}}}, {1, 2, {{"f", "w"}}, true}, {1, 3, {{"g", "x"}}}});
        s.length = 2;
        s.lastMs = 1;
        s.lastSeq = 3;
        s.groups = {{"g", 1, 1, 1, {{1, 1, 5, 1}}, {{"c", 5, 6, {{1, 1}}}}}};
        return s.value();
    };
    std::string triplets =
        Listpack{}.str("c").num(3).num(1800000000000).str("a").num(1).num(0).build();
    return {
        {"string", 0, r().str(std::string(300, 's')).b},
        {"int string", 0, hex("C1 E8 03")},
        {"lzf string", 0, r().strLzf(std::string(500, 'l') + "x").b},
        {"list", 1, r().len(2).str("a").strLzf(std::string(40, 'b')).b},
        {"set", 2, r().len(2).str("m1").strInt(5).b},
        {"zset text scores", 3, r().len(2).str("a").u8(3).raw("1.5").str("b").u8(254).b},
        {"hash", 4, r().len(2).str("f").str("v").str("g").strInt(-3).b},
        {"zset", 5, r().len(2).str("a").binaryDouble(2.5).str("b").binaryDouble(-1).b},
        {"module", 7, r().len(0xABCDEF).len(2).len(7).len(5).str("blob").len(0).b},
        {"zipmap", 9, r().str(zipmap({{"f", "v"}, {"g", "w"}})).b},
        {"ziplist list", 10, r().str(Ziplist{}.item("a").item("7").item("-300").build()).b},
        {"intset", 11, r().str(intset(4, {-70000, 1, 2})).b},
        {"ziplist zset", 12,
         r().str(Ziplist{}.item("a").item("1").item("b").item("2.5").build()).b},
        {"ziplist hash", 13, r().str(Ziplist{}.item("f").item("v").build()).b},
        {"quicklist", 14,
         r().len(2)
             .str(Ziplist{}.item("a").build())
             .strLzf(Ziplist{}.item(std::string(30, 'q')).build())
             .b},
        {"stream 1", 15, stream(1)},
        {"listpack hash", 16, r().str(Listpack{}.item("f").item("1").build()).b},
        {"listpack zset", 17,
         r().str(Listpack{}.item("a").item("1").item("b").item("inf").build()).b},
        {"quicklist 2", 18,
         r().len(3)
             .len(2)
             .str(Listpack{}.item("x").build())
             .len(1)
             .str(std::string(200, 'p'))
             .len(2)
             .strLzf(Listpack{}.item(std::string(50, 'y')).build())
             .b},
        {"stream 2", 19, stream(2)},
        {"listpack set", 20, r().str(Listpack{}.item("x").item("7").build()).b},
        {"stream 3", 21, stream(3)},
        {"hash ttl table, absolute", 22,
         r().len(2).len(1900000000000).str("b").str("2").len(0).str("a").str("1").b},
        {"hash ttl listpack, no minimum", 23, r().str(triplets).b},
        {"hash ttl table", 24,
         r().le(1800000000000, 8).len(2).len(1).str("b").str("2").len(0).str("a").str("1").b},
        {"hash ttl listpack", 25, r().le(1800000000000, 8).str(triplets).b},
    };
}

// A snapshot holding the value under "big" in database 2 with an expiry, then "next".
std::string snapshotWith(uint8_t type, const std::string& value) {
    // The expiry and the frequency in front of the value let tests check that a handed-over value
    // keeps its attributes. The key after it shows whether the parser found the end of the value.
    Rdb s;
    s.header(12).u8(0xFE).len(2).u8(0xFC).le(1700000000000, 8).u8(0xF9).u8(5);
    s.u8(type).str("big").raw(value);
    return s.u8(0).str("next").str("v").finish();
}

struct Handed {
    Parsed parsed;
    std::vector<RdbEntryHeader> headers;
    std::vector<std::string> texts;  // the handed-over values as decoded
    // The parser's own count, to be compared with the number of calls the handler saw.
    uint64_t largeValues = 0;
};

// Parses with a large-value handler that decodes what it is given, next to the ordinary entry
// handler. A value reaches one of the two, never both, which is what the counts in the test add
// up.
Handed parseWithLimit(const std::string& bytes, uint64_t limit) {
    StringSource src(bytes);
    RdbParser p(src);
    Handed h;
    p.setLargeValueHandler(limit, [&](const RdbEntryHeader& head, LargeValue& v) {
        // The header is stored before decoding, so a value that fails to decode leaves a header
        // without a text.
        h.headers.push_back(head);
        DecodedValue d;
        if (Error e = v.decode(d)) return e;
        h.texts.push_back(d.text());
        return Error{};
    });
    h.parsed.err = p.parse([&](RdbEntry&& e) {
        h.parsed.entries.push_back(std::move(e));
        return Error{};
    });
    h.parsed.bytesRead = p.bytesRead();
    h.largeValues = p.largeValues();
    return h;
}

}  // namespace

// A value is captured whole up to the limit; past it, it is decoded from the captured bytes
// and then the stream, and the parse goes on after it.
TEST(QuorelRdbLargeValue, UnderAtAndOverTheLimit) {
    for (const auto& c : decodableValues()) {
        SCOPED_TRACE(c.name);
        DecodedValue want;
        // The expected content comes from decoding the complete payload, so the test shows that a
        // value split between captured bytes and the stream decodes to the same thing.
        ASSERT_FALSE(decodeDumpPayload(dumpOf(c.type, c.value, 12), want));
        std::string bytes = snapshotWith(c.type, c.value);
        // The limit is compared with the type byte plus the value's bytes; the ten footer bytes
        // are not counted.
        const uint64_t payload = 1 + c.value.size();
        // These limits end the capture after one byte, in the middle, one byte short, exactly at
        // the end and past it. For the int string C1 E8 03 the payload is 4, so they are 1, 2, 3,
        // 4 and 5: the first two hand over both keys, 3 hands over only "big", and 4 and 5 hand
        // over none. A value exactly at the limit is still captured.
        for (uint64_t limit : {uint64_t{1}, payload / 2, payload - 1, payload, payload + 1}) {
            SCOPED_TRACE("limit " + std::to_string(limit));
            Handed h = parseWithLimit(bytes, limit);
            ASSERT_FALSE(h.parsed.err) << h.parsed.err.msg;
            EXPECT_EQ(h.parsed.bytesRead, bytes.size());
            // "next" is a 3-byte payload: under such a limit it is handed over too.
            const bool bigHanded = limit < payload, nextHanded = limit < 3;
            EXPECT_EQ(h.largeValues, bigHanded + nextHanded);
            ASSERT_EQ(h.parsed.entries.size(), 2u - bigHanded - nextHanded);
            ASSERT_EQ(h.texts.size(), h.largeValues);
            if (!nextHanded) {
                EXPECT_EQ(h.parsed.entries.back().key, "next");
                EXPECT_EQ(h.parsed.entries.back().payload, dumpOf(0, hex("01 76"), 12));
            } else {
                EXPECT_EQ(h.headers.back().key, "next");
                EXPECT_EQ(h.texts.back(), "string \"v\"");
            }
            // The smallest payload here is 4 bytes, so a limit that captures "big" also captures
            // "next", and entry 0 is "big".
            if (!bigHanded) {
                EXPECT_EQ(h.parsed.entries[0].payload, dumpOf(c.type, c.value, 12));
                continue;
            }
            const RdbEntryHeader& head = h.headers[0];
            EXPECT_EQ(head.key, "big");
            EXPECT_EQ(head.db, 2);
            EXPECT_EQ(head.expireMs, 1700000000000);
            EXPECT_EQ(head.freq, 5);
            EXPECT_EQ(head.type, c.type);
            EXPECT_EQ(head.version, 12);
            EXPECT_EQ(h.texts[0], want.text());
        }
    }
}

// The bytes of a large value are read in two stages, some while capturing and the rest during or
// after the hand-over. The checksum comes out right only if each of them is added once and in
// order, whether the handler decodes the value or leaves it for the parser to skip.
TEST(QuorelRdbLargeValue, ChecksumCountsEveryByteOnce) {
    std::string big = pseudoRandomBytes(3 << 20, 3);
    std::string bytes = snapshotWith(0, Rdb{}.str(big).b);
    for (bool decode : {true, false}) {
        StringSource src(bytes);
        RdbParser p(src);
        p.setLargeValueHandler(1000, [&](const RdbEntryHeader&, LargeValue& v) {
            DecodedValue d;
            return decode ? v.decode(d) : Error{};  // left alone, the parser skips it
        });
        Error e = p.parse([](RdbEntry&&) { return Error{}; });
        EXPECT_FALSE(e) << e.msg;
        EXPECT_EQ(p.bytesRead(), bytes.size());
        EXPECT_EQ(src.remaining(), 0u);
    }
    // A changed byte among the captured ones, and one read after the hand-over.
    for (size_t at : {size_t{40}, bytes.size() - 100}) {
        std::string bad = bytes;
        bad[at] ^= 0x20;
        Handed h = parseWithLimit(bad, 1000);
        EXPECT_NE(h.parsed.err.msg.find("checksum mismatch"), std::string::npos)
            << at << ": " << h.parsed.err.msg;
    }
}

TEST(QuorelRdbLargeValue, HandlerOutcomes) {
    // With the type byte this payload is 8 bytes, over the limit of 4 used below, while the 3
    // bytes of "next" stay under it and arrive as an ordinary entry.
    std::string value = Rdb{}.len(3).str("a").str("b").str("c").b;
    std::string bytes = snapshotWith(1, value);
    struct Case {
        const char* name;
        std::function<Error(LargeValue&)> handler;
        const char* want;  // "" = the parse succeeds
    } cases[] = {
        {"skipped", [](LargeValue& v) { return v.skip(); }, ""},
        {"left alone", [](LargeValue&) { return Error{}; }, ""},
        {"handler error", [](LargeValue&) { return Error{"target refused"}; }, "target refused"},
        {"decode error kept back",
         [](LargeValue& v) {
             struct Refuse : ValueSink {
                 Error begin(ValueKind, uint8_t) override { return Error{"no lists here"}; }
             } sink;
             (void)v.decode(sink);
             return Error{};
         },
         "no lists here"},
        {"read twice",
         [](LargeValue& v) {
             DecodedValue d;
             if (Error e = v.decode(d)) return e;
             return v.decode(d);
         },
         "can be read only once"},
    };
    for (const auto& c : cases) {
        StringSource src(bytes);
        RdbParser p(src);
        p.setLargeValueHandler(4,
                               [&](const RdbEntryHeader&, LargeValue& v) { return c.handler(v); });
        std::vector<std::string> keys;
        Error e = p.parse([&](RdbEntry&& entry) {
            keys.push_back(entry.key);
            return Error{};
        });
        // An empty expectation means success; testing the first character tells it from the
        // others.
        if (*c.want) {
            EXPECT_NE(e.msg.find(c.want), std::string::npos) << c.name << ": " << e.msg;
            continue;
        }
        EXPECT_FALSE(e) << c.name << ": " << e.msg;
        EXPECT_EQ(keys, std::vector<std::string>{"next"}) << c.name;
    }
}

namespace {

// A snapshot made up while it is read, holding one huge string value: never in memory whole.
class HugeValueSource : public ByteSource {
  public:
    // body(offset, buf, n) writes n of the value's bytes from offset on, after valueHeader.
    using Body = std::function<void(uint64_t, char*, size_t)>;
    // Takes the value's length bytes as they stand in the snapshot and builds the few bytes before
    // and after the body. The body's length must match what valueHeader announces, or the parser
    // would look for the next key in the wrong place.
    HugeValueSource(const std::string& valueHeader, uint64_t bodyLen, Body body)
        : bodyLen_(bodyLen), body_(std::move(body)) {
        head_ = Rdb{}.header(12).u8(0xFE).len(0).u8(0).str("huge").raw(valueHeader).b;
        tail_ = Rdb{}.u8(0).str("after").str("v").u8(0xFF).b;
    }
    // produce stops at each border between head, body, tail and checksum, so a request that spans
    // them takes several rounds. It returns 0 only after the checksum's last byte, which is the
    // end of the input.
    Error read(char* out, size_t n) override {
        while (n > 0) {
            size_t k = produce(out, n);
            if (k == 0) return Error{"unexpected end of input"};
            out += k;
            n -= k;
        }
        return {};
    }

  private:
    // Writes up to n bytes from the region pos_ is in and returns how many. Data regions are added
    // to the running checksum as they go out, and the checksum is then served from crc_ itself,
    // low byte first. Since it is fixed once the tail is out, the eight bytes may be fetched in
    // any split: off says how many are already gone.
    size_t produce(char* out, size_t n) {
        const uint64_t end = head_.size() + bodyLen_ + tail_.size();
        if (pos_ >= end) {  // the checksum of everything before it
            uint64_t off = pos_ - end;
            // The inner minimum keeps the subtraction from wrapping below zero; with off at 8
            // nothing is left and k is 0.
            size_t k = static_cast<size_t>(std::min<uint64_t>(n, 8 - std::min<uint64_t>(off, 8)));
            for (size_t i = 0; i < k; ++i) out[i] = static_cast<char>(crc_ >> (8 * (off + i)));
            pos_ += k;
            return k;
        }
        size_t k;
        if (pos_ < head_.size()) {
            k = std::min<size_t>(n, head_.size() - pos_);
            std::memcpy(out, head_.data() + pos_, k);
        } else if (pos_ < head_.size() + bodyLen_) {
            uint64_t off = pos_ - head_.size();
            k = static_cast<size_t>(std::min<uint64_t>(n, bodyLen_ - off));
            body_(off, out, k);
        } else {
            uint64_t off = pos_ - head_.size() - bodyLen_;
            k = static_cast<size_t>(std::min<uint64_t>(n, tail_.size() - off));
            std::memcpy(out, tail_.data() + off, k);
        }
        // This has to come after the bytes are written, as it reads them back from out, and it is
        // why the source can only be read forward once.
        crc_ = crc64(crc_, out, k);
        pos_ += k;
        return k;
    }

    std::string head_, tail_;
    uint64_t bodyLen_;
    Body body_;
    uint64_t pos_ = 0;
    uint64_t crc_ = 0;
};

// Checks a string's pieces against its expected bytes as they pass, keeping none of them.
struct PieceCheck : ValueSink {
    // Computes the right bytes for a given offset, so no copy of the value is needed for
    // comparing.
    std::function<void(uint64_t, char*, size_t)> expected;
    uint64_t seen = 0, total = 0, wrongPieces = 0;
    size_t largest = 0;
    std::string want;

    Error begin(ValueKind, uint8_t) override { return {}; }
    Error stringPiece(const Piece& p) override {
        // Pieces must follow one another without a gap or an overlap. Comparing contents alone
        // could miss a repeated piece in data that is periodic.
        if (p.offset != seen) return Error{"piece out of place"};
        // The buffer is used again for each piece. The test reserves kPieceBytes for it
        // beforehand, so that it does not count towards the memory being measured.
        want.resize(p.bytes.size());
        expected(p.offset, want.data(), want.size());
        // Wrong pieces are counted instead of ending the decode, so the other totals are still
        // worth reading when one fails.
        wrongPieces += p.bytes != want;
        seen += p.bytes.size();
        total = p.total;
        largest = std::max(largest, p.bytes.size());
        return {};
    }
};

}  // namespace

// The value goes from the stream to the handler's sink in pieces: the process never holds
// more than the capture limit and a few pieces of it, plain or compressed.
TEST(QuorelRdbLargeValue, A256MiBStringPassesInBoundedPieces) {
    const uint64_t size = uint64_t{256} << 20;
    auto plainBytes = [](uint64_t off, char* buf, size_t n) {
        // Each byte depends only on its offset in the value. The source and the checker can
        // therefore call this with different piece borders and still agree.
        for (size_t i = 0; i < n; ++i) buf[i] = static_cast<char>(((off + i) * 2654435761u) >> 11);
    };
    // Eight literal bytes, then references one period back, 264 bytes each.
    const uint64_t refs = (size - 8) / 264;
    auto packedBytes = [](uint64_t off, char* buf, size_t n) {
        // 07 starts a literal run of eight bytes. E0 FF 07 copies 7 + 255 + 2 = 264 bytes from
        // distance 7 + 1 = 8. As 264 is a multiple of 8, the text keeps its period through each
        // copy, which is what the periodic function below counts on.
        static const std::string head = hex("07") + "abcdefgh", ref = hex("E0 FF 07");
        for (size_t i = 0; i < n; ++i, ++off) buf[i] = off < 9 ? head[off] : ref[(off - 9) % 3];
    };
    auto periodic = [](uint64_t off, char* buf, size_t n) {
        for (size_t i = 0; i < n; ++i) buf[i] = static_cast<char>('a' + (off + i) % 8);
    };
    struct Case {
        const char* name;
        std::string header;
        uint64_t bodyLen, valueLen;
        HugeValueSource::Body body, content;
    } cases[] = {
        {"plain", Rdb{}.len(size).b, size, size, plainBytes, plainBytes},
        {"compressed", Rdb{}.u8(0xC3).len(9 + 3 * refs).len(8 + 264 * refs).b, 9 + 3 * refs,
         8 + 264 * refs, packedBytes, periodic},
    };
    for (const auto& c : cases) {
        HugeValueSource src(c.header, c.bodyLen, c.body);
        RdbParser p(src);
        PieceCheck check;
        check.expected = c.content;
        check.want.reserve(kPieceBytes);
        // The limit applies to the bytes as stored, so the compressed body of about 3 MB has to be
        // over this mebibyte as well for its value to be handed over.
        p.setLargeValueHandler(1 << 20, [&](const RdbEntryHeader& h, LargeValue& v) {
            EXPECT_EQ(h.key, "huge");
            return v.decode(check);
        });
        std::vector<std::string> keys;
        // Starts after the source, the parser and the checker are set up, so what it measures is
        // the parse. The peak is read right after it, before the assertions allocate anything for
        // messages.
        AllocWatch watch;
        Error e = p.parse([&](RdbEntry&& entry) {
            keys.push_back(entry.key);
            return Error{};
        });
        int64_t peak = watch.peakBytes();
        ASSERT_FALSE(e) << c.name << ": " << e.msg;
        EXPECT_EQ(check.seen, c.valueLen) << c.name;
        EXPECT_EQ(check.total, c.valueLen) << c.name;
        EXPECT_EQ(check.wrongPieces, 0u) << c.name;
        EXPECT_LE(check.largest, kPieceBytes) << c.name;
        EXPECT_EQ(keys, std::vector<std::string>{"after"}) << c.name;
        // 8 MiB leaves room for the captured mebibyte and a few pieces, and is far below the 256
        // MiB that holding the value would take.
        EXPECT_LT(peak, int64_t{8} << 20) << c.name << ": held " << peak << " bytes";
    }
}

namespace {

// The test client, also a ByteSource over its socket for the SYNC payload.
class RespConn : public RespClient, public ByteSource {
  public:
    using RespClient::RespClient;
    Reply cmd(const std::vector<std::string>& args) { return call(args); }
    // RespClient's read does not implement the one declared in ByteSource, although both take the
    // same arguments. This override joins them; without it a call to read on this class would be
    // ambiguous.
    Error read(char* buf, size_t n) override { return RespClient::read(buf, n); }
};

// A value as commands read it, order-free where the type is unordered.
std::string canonical(RespConn& c, const std::string& key) {
    std::string type = c.cmd({"TYPE", key}).str;
    auto flat = [](const Reply& r) {
        std::vector<std::string> v;
        for (const auto& e : r.elements) v.push_back(e.str);
        return v;
    };
    // Each string is written with its length in front, so contents cannot blur the borders: "a"
    // and "b" give "1:a,1:b," while the single string "a,b" gives "3:a,b,". Sorting is for sets
    // and hashes, whose order may differ between two servers with the same content; the order of
    // lists and sorted sets is part of their value.
    auto join = [](std::vector<std::string> v, bool sorted) {
        if (sorted) std::sort(v.begin(), v.end());
        std::string out;
        for (auto& s : v) out += std::to_string(s.size()) + ":" + s + ",";
        return out;
    };
    // Writes a nested reply as text with the reply type in front of each part, so that an integer
    // and a string with the same digits stay apart.
    std::function<std::string(const Reply&)> deep = [&](const Reply& r) {
        std::string out = std::to_string(static_cast<int>(r.type));
        out += r.type == Reply::Type::Integer ? std::to_string(r.integer) : r.str;
        for (const auto& e : r.elements) out.append("[").append(deep(e)).append("]");
        return out;
    };
    std::string out = type + "=";
    if (type == "string") return out + c.cmd({"GET", key}).str;
    if (type == "list") return out + join(flat(c.cmd({"LRANGE", key, "0", "-1"})), false);
    if (type == "set") return out + join(flat(c.cmd({"SMEMBERS", key})), true);
    if (type == "zset")
        return out + join(flat(c.cmd({"ZRANGE", key, "0", "-1", "WITHSCORES"})), false);
    if (type == "hash") {
        auto v = flat(c.cmd({"HGETALL", key}));
        std::vector<std::string> pairs;
        // A field is joined to its value before sorting, which would otherwise mix up which value
        // belongs to which field.
        for (size_t i = 0; i + 1 < v.size(); i += 2) pairs.push_back(v[i] + "=" + v[i + 1]);
        return out + join(pairs, true);
    }
    if (type == "stream") return out + deep(c.cmd({"XINFO", "STREAM", key, "FULL"}));
    return out + "?";
}

using Args = std::vector<std::string>;

// The same generator as pseudoRandomBytes. Tests rebuild the bytes from length and seed to look
// for them in a payload, so the arguments used there must stay those used in the fill commands.
std::string pseudoRandom(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    for (auto& ch : s) {
        seed = seed * 1103515245 + 12345;
        ch = static_cast<char>(seed >> 16);
    }
    return s;
}

// Every type and encoding a 7.0 server writes, in three databases.
std::vector<Args> fillCommands() {
    std::vector<Args> cmds;
    // Appends n items to a command. The head is taken by value, so each call starts from its own
    // copy.
    auto many = [](Args head, int n, const std::function<std::vector<std::string>(int)>& item) {
        for (int i = 0; i < n; ++i)
            for (auto& s : item(i)) head.push_back(s);
        return head;
    };
    auto num = [](int i) { return std::to_string(i); };
    cmds.push_back({"SELECT", "0"});
    // The strings sit around the borders of the integer forms: 12, 1000 and 100000 fit in 8, 16
    // and 32 bits, 12345678901234 fits in none of them, and 007 must stay text because the number
    // 7 would not give it back. The keys 12345, -5 and 4294967296 do the same for key names.
    for (auto [k, v] : std::vector<std::pair<std::string, std::string>>{
             {"s:small", "hello"},
             {"s:int8", "12"},
             {"s:neg", "-7"},
             {"s:int16", "1000"},
             {"s:int32", "100000"},
             {"s:int64", "12345678901234"},
             {"s:lead0", "007"},
             {"s:empty", ""},
             {"s:lzf", std::string(1000, 'a') + "tail"},
             {"s:random", pseudoRandom(20000, 1)},
             {"s:binary", std::string("\0\xff\r\n", 4)},
             {"12345", "int key"},
             {"-5", "negative int key"},
             {"4294967296", "wide int key"},
             {"longkey:" + std::string(60, 'k'), "compressed key"},
             {std::string("\0bin\xff\xfekey\r\n", 12), "binary key"}})
        cmds.push_back({"SET", k, v});
    for (int i = 0; i < 3; ++i) cmds.push_back({"INCR", "s:counter"});
    // Ten hours is far longer than a test run, and the key below uses a set date, so neither can
    // expire between the snapshot and the comparison.
    cmds.push_back({"SET", "t:px", "v", "PX", "36000000"});
    cmds.push_back({"SET", "t:2100", "v"});
    cmds.push_back({"PEXPIREAT", "t:2100", "4102444800000"});

    cmds.push_back({"RPUSH", "l:small", "a", "b", "c", "1", "2", "-3"});
    cmds.push_back(many({"RPUSH", "l:large"}, 1000, [&](int i) { return Args{"item-" + num(i)}; }));
    cmds.push_back(many({"RPUSH", "l:wide"}, 200,
                        [&](int i) { return Args{std::string(100, 'w') + num(i)}; }));
    // Depth 1 leaves a node at either end of a list plain and compresses those between. The 2000
    // items of 59 bytes make about 118 kB, enough for several nodes. The setting has to precede
    // the push and is undone afterwards so later lists are stored normally.
    cmds.push_back({"CONFIG", "SET", "list-compress-depth", "1"});
    cmds.push_back(many({"RPUSH", "l:compressed"}, 2000, [&](int i) {
        return Args{"compressible-item-" + num(i % 7) + std::string(40, 'c')};
    }));
    cmds.push_back({"CONFIG", "SET", "list-compress-depth", "0"});
    // With the threshold at 100 bytes the two long elements each get a plain node of their own,
    // without having to be huge. The value 0 afterwards brings back the default. This needs the
    // server started with debug commands enabled.
    cmds.push_back({"DEBUG", "QUICKLIST-PACKED-THRESHOLD", "100"});
    cmds.push_back(
        {"RPUSH", "l:plain", "small", std::string(500, 'p'), "x", pseudoRandom(3000, 2), "y"});
    cmds.push_back({"DEBUG", "QUICKLIST-PACKED-THRESHOLD", "0"});
    cmds.push_back({"EXPIRE", "l:small", "7200"});

    cmds.push_back({"SADD", "set:ints", "1", "2", "3", "-5", "100000"});
    // The outer two members are plus and minus 2^40, too wide for 32 bits, so this integer set is
    // stored with eight bytes for each member.
    cmds.push_back({"SADD", "set:int64", "1", "1099511627776", "-1099511627776"});
    cmds.push_back({"SADD", "set:strs", "a", "b", "c"});
    cmds.push_back(
        many({"SADD", "set:large"}, 1000, [&](int i) { return Args{"member-" + num(i)}; }));
    // These are all integers, but 600 of them are more than an integer set holds by default, so
    // the set is kept as a table like the one of strings above.
    cmds.push_back(many({"SADD", "set:manyints"}, 600, [&](int i) { return Args{num(i * 3)}; }));

    cmds.push_back({"ZADD", "z:small", "1", "a", "2.5", "b", "-inf", "c", "+inf", "d", "0.1", "e"});
    // 300 members here, and the 100-byte member below, each go past a limit for the packed form,
    // so both sorted sets are stored with binary scores.
    cmds.push_back(many({"ZADD", "z:large"}, 300, [&](int i) {
        return Args{num(i).append(".25"), std::string("m").append(num(i))};
    }));
    cmds.push_back({"ZADD", "z:longmember", "1", std::string(100, 'z'), "2", "short"});

    cmds.push_back({"HSET", "h:small", "f1", "v1", "f2", "2", "", "empty field"});
    cmds.push_back(many({"HSET", "h:large"}, 1000, [&](int i) {
        return Args{"field-" + num(i), "value-" + num(i)};
    }));
    cmds.push_back({"HSET", "h:longval", "f", std::string(100, 'h'), "g", "1"});

    cmds.push_back({"XADD", "st", "1-1", "f", "v"});
    for (int i = 2; i <= 250; ++i)
        cmds.push_back({"XADD", "st", "1-" + num(i), "f", num(i), "g", "x"});
    // Deleting 1-250 leaves the stream's last ID above its last entry, and the gaps at 1-5 and 1-6
    // mark entries inside a node as deleted.
    cmds.push_back({"XDEL", "st", "1-5", "1-6", "1-250"});
    cmds.push_back({"XGROUP", "CREATE", "st", "g1", "0"});
    // Alice gets the first ten live entries, 1-1 to 1-4 and 1-7 to 1-12, and Bob the next five, up
    // to 1-17. Acknowledging 1-1 and 1-3 then leaves Alice with eight pending, so the two
    // consumers differ in number and the group's list is their union. The order of these commands
    // matters.
    cmds.push_back({"XREADGROUP", "GROUP", "g1", "alice", "COUNT", "10", "STREAMS", "st", ">"});
    cmds.push_back({"XREADGROUP", "GROUP", "g1", "bob", "COUNT", "5", "STREAMS", "st", ">"});
    cmds.push_back({"XACK", "st", "g1", "1-1", "1-3"});
    cmds.push_back({"XGROUP", "CREATE", "st", "g2", "$"});
    // A consumer that has read nothing, for an empty pending list under a group that has a
    // consumer.
    cmds.push_back({"XGROUP", "CREATECONSUMER", "st", "g2", "carol"});
    cmds.push_back({"XGROUP", "CREATE", "st", "g3", "1-100"});  // entries read unknown
    for (int i = 0; i < 300; ++i) cmds.push_back({"XADD", "st:time", "*", "n", num(i)});
    cmds.push_back({"XGROUP", "CREATE", "st:empty", "g", "0", "MKSTREAM"});
    cmds.push_back({"XADD", "st:trimmed", "5-5", "a", "b"});
    // The stream ends up with no entries but keeps 5-5 as its last ID, unlike the one made by
    // MKSTREAM, which has had none.
    cmds.push_back({"XTRIM", "st:trimmed", "MAXLEN", "0"});
    cmds.push_back({"FUNCTION", "LOAD",
                    "#!lua name=mylib\n"
                    "redis.register_function('myfunc', function(k, a) return 1 end)"});

    cmds.push_back({"SELECT", "3"});
    // The names repeat those of database 0 with other contents, so a parser that mixed up
    // databases would produce a duplicate or a wrong value.
    cmds.push_back({"SET", "s:small", "in db 3"});
    cmds.push_back({"HSET", "h:small", "a", "1"});
    cmds.push_back({"SELECT", "15"});
    cmds.push_back({"SET", "t:px", "db 15", "PX", "36000000"});
    cmds.push_back({"SADD", "set:ints", "7"});
    return cmds;
}

using Snapshot = std::map<std::pair<int64_t, std::string>, RdbEntry>;

// Parses one snapshot into a map by database and key. Without a place for functions no handler is
// set, and the parser skips them.
Error collect(ByteSource& src, Snapshot& out, std::vector<std::string>* functions) {
    RdbParser p(src);
    if (functions)
        p.setFunctionHandler([&](std::string&& code) {
            functions->push_back(std::move(code));
            return Error{};
        });
    return p.parse([&](RdbEntry&& e) {
        // The map key is copied out first, because the entry is moved into the map in the next
        // line. A key met twice in one database is an error, as storing it silently would hide a
        // misread database number.
        auto k = std::make_pair(e.db, e.key);
        if (!out.emplace(k, std::move(e)).second) return Error{"duplicate key " + k.second};
        return Error{};
    });
}

// The snapshot a diskless replica receives, handed to parse straight off the socket (or, in
// the bulk form, from memory, which parse must then consume exactly).
Error receiveSnapshot(int port, const std::function<Error(ByteSource&)>& parse, bool* diskless) {
    RespConn c(port);
    // Announcing this capability allows the source to send the snapshot as it is made, ended by a
    // mark and not preceded by a length.
    if (c.cmd({"REPLCONF", "capa", "eof"}).isError()) return Error{"REPLCONF refused"};
    // A Valkey source writes its own newest format for a replica that names its release; Redis
    // refuses the option.
    (void)c.cmd({"REPLCONF", "version", "9.0.0"});
    // The command is sent without reading a reply, because what follows is the snapshot's header
    // line and not an ordinary reply.
    if (Error e = c.send({"SYNC"})) return e;
    std::string line;
    // While the snapshot is being prepared the source may send bare newlines to keep the
    // connection alive; they are passed over. The loop ends with a line that is not empty, so
    // line[0] below exists.
    do {
        if (Error e = c.readLine(line)) return e;
    } while (line.empty());
    if (diskless) *diskless = line.rfind("$EOF:", 0) == 0;
    if (line.rfind("$EOF:", 0) == 0) {
        // The header is "$EOF:" and a mark of 40 characters, which the source sends again after
        // the snapshot. Since nothing says how long the snapshot is, finding the mark directly
        // behind the checksum proves that parse stopped at the right byte.
        std::string mark = line.substr(5, 40);
        if (Error e = parse(c)) return e;
        char tail[40];
        if (Error e = c.read(tail, sizeof tail)) return e;
        if (std::string(tail, 40) != mark) return Error{"end mark does not follow the checksum"};
        return {};
    }
    if (line[0] != '$') return Error{"unexpected reply " + line};
    std::string body(std::stoul(line.substr(1)), '\0');
    if (Error e = c.read(body.data(), body.size())) return e;
    // In this form the length is known, so the whole body is read first, and bytes left over mean
    // that the parse ended too early.
    StringSource s(body);
    if (Error e = parse(s)) return e;
    if (s.remaining() != 0) return Error{"bytes left after the checksum"};
    return {};
}

}  // namespace

class QuorelRdbOracle : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        std::string why;
        RedisServer::Options o;
        // Debug commands are needed for the list threshold in the fill commands. A delay of zero
        // makes the server start a diskless sync at once, where it would otherwise wait for more
        // replicas.
        o.extra = {"--enable-debug-command", "yes", "--repl-diskless-sync-delay", "0"};
        // One server is started and filled for the whole suite and kept as a plain pointer until
        // TearDownTestSuite deletes it. The tests share its data, so they must only read it.
        source_ = RedisServer::start(o, &why).release();
        ASSERT_TRUE(source_) << why;
        RespConn c(source_->port());
        ASSERT_TRUE(c.ok());
        for (const auto& cmd : fillCommands()) {
            Reply r = c.cmd(cmd);
            // A command that failed would leave a type out of the data unnoticed. Only its first
            // two words are printed, as the arguments can be thousands of bytes long.
            ASSERT_FALSE(r.isError())
                << cmd[0] << " " << (cmd.size() > 1 ? cmd[1] : "") << ": " << r.str;
        }
    }
    static void TearDownTestSuite() {
        delete source_;
        source_ = nullptr;
    }

    static Error syncSnapshot(Snapshot& out, std::vector<std::string>* functions,
                              bool* diskless = nullptr) {
        return receiveSnapshot(
            source_->port(), [&](ByteSource& src) { return collect(src, out, functions); },
            diskless);
    }

    static RedisServer* source_;
};

RedisServer* QuorelRdbOracle::source_ = nullptr;

TEST_F(QuorelRdbOracle, EveryPayloadEqualsTheServersDump) {
    Snapshot snap;
    std::vector<std::string> functions;
    bool diskless = false;
    Error e = syncSnapshot(snap, &functions, &diskless);
    ASSERT_FALSE(e) << e.msg;
    EXPECT_TRUE(diskless) << "parsed off the socket up to the checksum, the end mark next";
    ASSERT_EQ(functions.size(), 1u);
    EXPECT_EQ(functions[0].rfind("#!lua name=mylib\n", 0), 0u);

    RespConn c(source_->port());
    size_t serverKeys = 0;
    std::set<int> types;
    // These are the three databases the fill commands select; one added there has to be added
    // here, or the key count at the end will differ.
    for (int db : {0, 3, 15}) {
        ASSERT_EQ(c.cmd({"SELECT", std::to_string(db)}).type, Reply::Type::Status);
        Reply keys = c.cmd({"KEYS", "*"});
        for (const auto& k : keys.elements) {
            ++serverKeys;
            SCOPED_TRACE("db " + std::to_string(db) + " key " + k.str);
            auto it = snap.find({db, k.str});
            ASSERT_NE(it, snap.end()) << "missing from the parsed snapshot";
            Reply dump = c.cmd({"DUMP", k.str});
            // The rebuilt payload must match the server's own DUMP byte for byte, including the
            // footer with its checksum.
            EXPECT_EQ(it->second.payload, dump.str);
            Reply pexp = c.cmd({"PEXPIRETIME", k.str});
            // PEXPIRETIME answers -1 for a key without expiry, the same value the parser uses.
            EXPECT_EQ(it->second.expireMs, pexp.integer);
            types.insert(static_cast<unsigned char>(it->second.payload[0]));
        }
    }
    // The loop found each server key in the snapshot, so equal counts also rule out extra ones.
    EXPECT_EQ(snap.size(), serverKeys);
    // Every type a 7.0 server writes for plain data was exercised.
    EXPECT_EQ(types, (std::set<int>{0, 2, 4, 5, 11, 16, 17, 18, 19}));
    // The compressed and plain forms the data was made to reach.
    auto payloadOf = [&](const char* key) { return snap[std::make_pair(int64_t{0}, key)].payload; };
    // Byte 0 is the type and byte 1 starts the string, where C3 announces the compressed form. In
    // the lists below, 02 is a packed node followed by a compressed string, and 01 a plain node.
    // Its length 4B B8 is the 14-bit form: 0x4BB8 without the top two bits is 0x0BB8, or 3000.
    EXPECT_EQ(payloadOf("s:lzf")[1], '\xC3');
    EXPECT_NE(payloadOf("l:compressed").find("\x02\xC3"), std::string::npos);
    EXPECT_NE(payloadOf("l:plain").find("\x01\x4B\xB8" + pseudoRandom(3000, 2)), std::string::npos);
}

TEST_F(QuorelRdbOracle, FileAndReplicaFormsAgree) {
    Snapshot viaSync;
    Error e = syncSnapshot(viaSync, nullptr);
    ASSERT_FALSE(e) << e.msg;

    TempDir dir;
    std::string cliFile = dir.path() + "/cli.rdb";
    ProcResult r =
        runProcess({"redis-cli", "-p", std::to_string(source_->port()), "--rdb", cliFile});
    ASSERT_EQ(r.status, 0) << r.err;
    // The replica sync's child may still be finishing; SAVE refuses until it has.
    std::string saved;
    // Tries for up to ten seconds, a tenth at a time.
    for (int i = 0; i < 100 && (saved = source_->cli({"SAVE"})) != "OK\n"; ++i) usleep(100000);
    ASSERT_EQ(saved, "OK\n");
    for (const std::string& path : {cliFile, source_->dir() + "/dump.rdb"}) {
        SCOPED_TRACE(path);
        StringSource src(readText(path));
        Snapshot snap;
        e = collect(src, snap, nullptr);
        ASSERT_FALSE(e) << e.msg;
        EXPECT_EQ(src.remaining(), 0u);
        // With equal sizes, finding each key of one map in the other is enough to show that they
        // hold the same keys.
        ASSERT_EQ(snap.size(), viaSync.size());
        for (const auto& [k, v] : viaSync) {
            auto it = snap.find(k);
            ASSERT_NE(it, snap.end()) << k.second;
            // Payloads have to agree although the three snapshots were made at different moments,
            // since nothing wrote to the server in between.
            EXPECT_EQ(it->second.payload, v.payload) << k.second;
            EXPECT_EQ(it->second.expireMs, v.expireMs) << k.second;
        }
    }
}

TEST_F(QuorelRdbOracle, RestoreReproducesEveryValue) {
    Snapshot snap;
    Error e = syncSnapshot(snap, nullptr);
    ASSERT_FALSE(e) << e.msg;
    std::string why;
    auto target = RedisServer::start({}, &why);
    ASSERT_TRUE(target) << why;
    RespConn t(target->port());
    RespConn s(source_->port());
    for (const auto& [k, entry] : snap) {
        SCOPED_TRACE(k.second);
        std::string db = std::to_string(k.first);
        ASSERT_EQ(t.cmd({"SELECT", db}).type, Reply::Type::Status);
        // ABSTTL makes RESTORE take the expiry as a point in time, as the snapshot has it. The
        // parser's -1 for no expiry becomes 0, which is how RESTORE is told the same.
        Reply r = t.cmd({"RESTORE", k.second, std::to_string(std::max<int64_t>(entry.expireMs, 0)),
                         entry.payload, "ABSTTL"});
        ASSERT_EQ(r.type, Reply::Type::Status) << r.str;
        ASSERT_EQ(s.cmd({"SELECT", db}).type, Reply::Type::Status);
        // Compared through read commands and not by DUMP, because what must survive is the
        // content; the target is free to store it in another encoding.
        EXPECT_EQ(canonical(t, k.second), canonical(s, k.second));
        EXPECT_EQ(t.cmd({"PEXPIRETIME", k.second}).integer,
                  s.cmd({"PEXPIRETIME", k.second}).integer);
    }
}

namespace {

struct ServerVersion {
    const char* name;
    const char* env;   // names the build's path; none for the system's redis-server
    const char* info;  // what INFO server says of the release
    // Whether the hash field expiry commands may be sent; a server without them answers with an
    // error, which the fill loop treats as a failure.
    bool fieldExpiry;
};

const ServerVersion kServers[] = {
    {"7.0", nullptr, "redis_version:7.0.", false},
    {"7.2", "QUOREL_REDIS_7_2", "redis_version:7.2.", false},
    {"7.4", "QUOREL_REDIS_7_4", "redis_version:7.4.", true},
    {"8.0", "QUOREL_REDIS_8_0", "redis_version:8.0.", true},
    {"valkey-8.1", "QUOREL_VALKEY_8_1", "valkey_version:8.1.", false},
    {"valkey-9.1", "QUOREL_VALKEY_9_1", "valkey_version:9.1.", true},
};

// GoogleTest uses this to show the parameter. Without it the struct would be printed as raw bytes,
// which contain addresses.
void PrintTo(const ServerVersion& v, std::ostream* os) {
    *os << v.name;
}

// The version's server binary, "" for the redis-server on PATH, or nullopt when not built.
std::optional<std::string> serverBinary(const ServerVersion& v) {
    // An empty string is a valid answer here, meaning the server on PATH, so a build that does not
    // exist has to be told apart by nullopt.
    if (!v.env) return "";
    std::string path = newerRedisServer(v.name);
    if (path.empty()) return std::nullopt;
    return path;
}

// What the newer servers add: field expiry (7.4, 8.0, Valkey 9), large elements in their own
// list nodes, compressed plain nodes, sorted sets with edge scores, long strings in several
// pieces.
std::vector<Args> versionFillCommands(bool fieldExpiry) {
    std::vector<Args> cmds = fillCommands();
    auto num = [](int i) { return std::to_string(i); };
    // fillCommands ends in database 15, and the keys below belong in database 0.
    cmds.push_back({"SELECT", "0"});
    // Both infinities, a very small and a very large score, and over 200 members in all, so the
    // set is stored with binary scores. The small set after it stays packed, where scores are kept
    // as text, and 0.30000000000000004 has to survive that with its last digit.
    Args zadd = {"ZADD",   "z:edges", "+inf", "top",   "-inf",
                 "bottom", "1e-7",    "tiny", "1e300", "huge"};
    for (int i = 0; i < 200; ++i)
        zadd.insert(zadd.end(), {num(i) + ".5", std::string("m").append(num(i))});
    cmds.push_back(zadd);
    cmds.push_back({"ZADD", "z:small-edges", "+inf", "a", "-inf", "b", "0.30000000000000004", "c"});
    std::string packable;
    while (packable.size() < (3u << 20))
        packable.append("compressible text ").append(num(packable.size() % 13));
    // Over 3 MiB before compression and over 2 MiB that will not compress, so both ways of
    // streaming a string have to deliver more than one piece. The extra 77 bytes make the last
    // piece a short one.
    cmds.push_back({"SET", "s:big-lzf", packable});
    cmds.push_back({"SET", "s:big-plain", pseudoRandom((2u << 20) + 77, 9)});
    cmds.push_back({"RPUSH", "l:large-elements", "x", std::string(9000, 'D'), "y",
                    pseudoRandom(20000, 4), pseudoRandom(2u << 20, 5)});
    cmds.push_back({"CONFIG", "SET", "list-compress-depth", "1"});
    cmds.push_back({"DEBUG", "QUICKLIST-PACKED-THRESHOLD", "100"});
    // The three long elements stand between head and tail so that they are not end nodes, which
    // depth 1 would leave uncompressed. Both settings must be in force during the push and are put
    // back after it.
    cmds.push_back({"RPUSH", "l:compressed-plain", "head", std::string(5000, 'c') + "1",
                    std::string(5000, 'c') + "2", std::string(5000, 'c') + "3", "tail"});
    cmds.push_back({"DEBUG", "QUICKLIST-PACKED-THRESHOLD", "0"});
    cmds.push_back({"CONFIG", "SET", "list-compress-depth", "0"});
    // Integers, words and "007" in one small set, which newer servers store packed. "007" must not
    // come back as 7.
    cmds.push_back({"SADD", "set:mixed", "a", "1", "-5", "b", "007"});
    if (fieldExpiry) {
        cmds.push_back({"HSET", "h:ttl-small", "a", "1", "b", "2", "c", "3", "d", "4"});
        // Field a has no expiry, b has the lowest, and c and d share one 123 ms later, so forms
        // that store distances from the minimum have both a zero and a nonzero distance to decode.
        cmds.push_back({"HPEXPIREAT", "h:ttl-small", "4102444800000", "FIELDS", "1", "b"});
        cmds.push_back({"HPEXPIREAT", "h:ttl-small", "4102444800123", "FIELDS", "2", "c", "d"});
        Args hset = {"HSET", "h:ttl-large"};  // past the listpack limit: a table with TTLs
        for (int i = 0; i < 1000; ++i)
            hset.insert(hset.end(),
                        {std::string("f").append(num(i)), std::string("v").append(num(i))});
        cmds.push_back(hset);
        // Gives every third of the first 300 fields an expiry, 100 in all and 21 ms apart, so each
        // has its own time and most of the table has none.
        for (int i = 0; i < 300; i += 3)
            cmds.push_back({"HPEXPIREAT", "h:ttl-large",
                            std::to_string(int64_t{4102444800000} + i * 7), "FIELDS", "1",
                            std::string("f").append(num(i))});
    }
    return cmds;
}

// Splits an ID such as "1-250" into its two numbers. Both halves must be there: std::stoull throws
// on empty text, so this cannot be used for an ID that a reply may lack.
StreamId parseId(const std::string& s) {
    size_t dash = s.find('-');
    return {std::stoull(s.substr(0, dash)), std::stoull(s.substr(dash + 1))};
}

// The value under name in a reply made of name/value pairs.
const Reply& field(const Reply& map, std::string_view name) {
    // Static because a reference to it is returned. The other result is a reference into map, so
    // the reply passed in must outlive its use.
    static const Reply none;
    for (size_t i = 0; i + 1 < map.elements.size(); i += 2)
        if (map.elements[i].str == name) return map.elements[i + 1];
    return none;
}

// Turns a nil or absent number into the value the decoder uses for unknown, such as -1 for the
// entries a group has read or for a consumer's active time that older servers do not report.
int64_t intOr(const Reply& r, int64_t missing) {
    return r.type == Reply::Type::Integer ? r.integer : missing;
}

// Collects a stream from two commands: XRANGE for the live entries with their fields, and XINFO
// for the counters, groups and consumers that no range shows.
void readStream(RespConn& c, const std::string& key, DecodedValue& v) {
    for (const auto& e : c.cmd({"XRANGE", key, "-", "+"}).elements) {
        DecodedValue::Entry entry{parseId(e.elements[0].str), {}};
        const auto& kv = e.elements[1].elements;
        for (size_t i = 0; i + 1 < kv.size(); i += 2)
            entry.fields.emplace_back(kv[i].str, kv[i + 1].str);
        v.entries.push_back(std::move(entry));
    }
    // A COUNT of 0 lifts the limit on how much FULL lists; by default it would cut long pending
    // lists short.
    Reply info = c.cmd({"XINFO", "STREAM", key, "FULL", "COUNT", "0"});
    v.meta.length = static_cast<uint64_t>(intOr(field(info, "length"), 0));
    v.meta.lastId = parseId(field(info, "last-generated-id").str);
    v.meta.maxDeletedId = parseId(field(info, "max-deleted-entry-id").str);
    v.meta.firstId = parseId(field(info, "recorded-first-entry-id").str);
    v.meta.entriesAdded = static_cast<uint64_t>(intOr(field(info, "entries-added"), 0));
    for (const auto& g : field(info, "groups").elements) {
        DecodedValue::Group group{field(g, "name").str,
                                  parseId(field(g, "last-delivered-id").str),
                                  intOr(field(g, "entries-read"), -1),
                                  {},
                                  {}};
        // A group's pending entry is ID, consumer, delivery time and delivery count, so positions
        // 2 and 3 are taken. Further down, a consumer's own list is read for its IDs alone, as the
        // snapshot stores it.
        for (const auto& p : field(g, "pending").elements)
            group.pending.push_back({parseId(p.elements[0].str), p.elements[2].integer,
                                     static_cast<uint64_t>(p.elements[3].integer)});
        for (const auto& cons : field(g, "consumers").elements) {
            DecodedValue::Consumer consumer{field(cons, "name").str,
                                            intOr(field(cons, "seen-time"), 0),
                                            intOr(field(cons, "active-time"), -1),
                                            {}};
            for (const auto& p : field(cons, "pending").elements)
                consumer.pending.push_back(parseId(p.elements[0].str));
            group.consumers.push_back(std::move(consumer));
        }
        v.groups.push_back(std::move(group));
    }
}

// A key's content as the server's own read commands give it.
DecodedValue readFromServer(RespConn& c, const std::string& key, bool fieldExpiry) {
    DecodedValue v;
    std::string type = c.cmd({"TYPE", key}).str;
    auto strings = [](const Reply& r) {
        std::vector<std::string> out;
        for (const auto& e : r.elements) out.push_back(e.str);
        return out;
    };
    if (type == "string") {
        v.kind = ValueKind::String;
        v.string = c.cmd({"GET", key}).str;
    } else if (type == "list" || type == "set") {
        v.kind = type == "list" ? ValueKind::List : ValueKind::Set;
        v.elements =
            strings(c.cmd(type == "list" ? Args{"LRANGE", key, "0", "-1"} : Args{"SMEMBERS", key}));
    } else if (type == "zset") {
        v.kind = ValueKind::Zset;
        auto flat = strings(c.cmd({"ZRANGE", key, "0", "-1", "WITHSCORES"}));
        // Scores arrive as text, and strtod also understands "inf" and "-inf".
        for (size_t i = 0; i + 1 < flat.size(); i += 2)
            v.zset.emplace_back(flat[i], std::strtod(flat[i + 1].c_str(), nullptr));
    } else if (type == "hash") {
        v.kind = ValueKind::Hash;
        auto flat = strings(c.cmd({"HGETALL", key}));
        // Built while the fields are collected, with half the flat reply as the field count. The
        // answers come in the order asked, so position i belongs to v.hash[i], and -1 again means
        // no expiry.
        Args ask = {"HPEXPIRETIME", key, "FIELDS", std::to_string(flat.size() / 2)};
        for (size_t i = 0; i + 1 < flat.size(); i += 2) {
            v.hash.push_back({flat[i], flat[i + 1], -1});
            ask.push_back(flat[i]);
        }
        // Without field expiry the command does not exist, and the -1 set above already is the
        // right answer.
        if (fieldExpiry) {
            Reply times = c.cmd(ask);
            for (size_t i = 0; i < v.hash.size() && i < times.elements.size(); ++i)
                v.hash[i].expireMs = times.elements[i].integer;
        }
    } else if (type == "stream") {
        v.kind = ValueKind::Stream;
        readStream(c, key, v);
    }
    return v;
}

}  // namespace

// Every key a real server holds, in every encoding it writes: its DUMP payload decoded here
// holds what the server's read commands return, and so does the same value decoded from the
// replica snapshot stream through the large-value hand-over.
class QuorelRdbDecodeOracle : public ::testing::TestWithParam<ServerVersion> {};

TEST_P(QuorelRdbDecodeOracle, DecodedContentMatchesTheServersReads) {
    const ServerVersion& version = GetParam();
    auto binary = serverBinary(version);
    if (!binary)
        GTEST_SKIP() << "no server " << version.name << ": set " << version.env
                     << " to its path, or build it with ../shared/redis-src/build.sh into build/";
    std::string why;
    RedisServer::Options o;
    o.binary = *binary;
    o.extra = {"--enable-debug-command", "yes", "--repl-diskless-sync-delay", "0"};
    std::unique_ptr<RedisServer> server = RedisServer::start(o, &why);
    ASSERT_TRUE(server) << why;
    RespConn c(server->port());
    std::string info = c.cmd({"INFO", "server"}).str;
    // The path may point to any build, so the release is confirmed from the server itself before
    // conclusions are drawn about it.
    ASSERT_NE(info.find(version.info), std::string::npos) << info.substr(0, 300);
    const bool fieldExpiry = version.fieldExpiry;
    for (const auto& cmd : versionFillCommands(fieldExpiry)) {
        Reply r = c.cmd(cmd);
        ASSERT_FALSE(r.isError()) << cmd[0] << " " << (cmd.size() > 1 ? cmd[1] : "") << ": "
                                  << r.str;
    }

    std::map<std::pair<int64_t, std::string>, std::string> viaDump;
    std::set<int> types;
    for (int db : {0, 3, 15}) {
        ASSERT_FALSE(c.cmd({"SELECT", std::to_string(db)}).isError());
        for (const auto& k : c.cmd({"KEYS", "*"}).elements) {
            SCOPED_TRACE(std::string(version.name) + " db " + std::to_string(db) + " " + k.str);
            DecodedValue d;
            Error e = decodeDumpPayload(c.cmd({"DUMP", k.str}).str, d);
            ASSERT_FALSE(e) << e.msg;
            // Only strings and plain list nodes must stream; elements packed with others may not.
            if (d.kind == ValueKind::String || (fieldExpiry && d.kind == ValueKind::List)) {
                EXPECT_LE(d.largestPiece, kPieceBytes);
            }
            EXPECT_EQ(d.text(), readFromServer(c, k.str, fieldExpiry).text());
            viaDump[{db, k.str}] = d.text();
            types.insert(d.type);
        }
    }
    std::set<int> want = {0, 2, 4, 5, 11, 16, 17, 18, 19};
    // The later servers here write small sets packed as type 20, and streams as type 21 in place
    // of 19. Field expiry adds to this below: a single type in Valkey's case, and in Redis's one
    // for the table and one for the packed form. Equality also catches a type that was not
    // expected.
    if (std::string(version.name) != "7.0") want = {0, 2, 4, 5, 11, 16, 17, 18, 20, 21};
    const bool valkey = std::string(version.info).rfind("valkey", 0) == 0;
    if (fieldExpiry && valkey) want.insert(kRdbValkeyHash2);
    if (fieldExpiry && !valkey) want.insert({24, 25});
    EXPECT_EQ(types, want);

    std::map<std::pair<int64_t, std::string>, std::string> viaSync;
    size_t handedOver = 0, restorable = 0;
    Error e = receiveSnapshot(
        server->port(),
        [&](ByteSource& src) {
            RdbParser p(src);
            // With a limit of 200 bytes some keys are handed over as large values and others
            // arrive as entries. Both write to the same map, which must equal the one from DUMP;
            // the two counts afterwards make sure that neither way went unused.
            p.setLargeValueHandler(200, [&](const RdbEntryHeader& h, LargeValue& v) {
                DecodedValue d;
                if (Error err = v.decode(d)) return err;
                viaSync[{h.db, h.key}] = d.text();
                ++handedOver;
                return Error{};
            });
            return p.parse([&](RdbEntry&& entry) {
                DecodedValue d;
                if (Error err = decodeDumpPayload(entry.payload, d)) return err;
                viaSync[{entry.db, entry.key}] = d.text();
                ++restorable;
                return Error{};
            });
        },
        nullptr);
    ASSERT_FALSE(e) << e.msg;
    EXPECT_GT(handedOver, 10u);
    EXPECT_GT(restorable, 10u);
    // Compared as a whole without printing, because the texts include strings of several
    // mebibytes.
    EXPECT_TRUE(viaSync == viaDump);
}

INSTANTIATE_TEST_SUITE_P(QuorelRdb, QuorelRdbDecodeOracle, ::testing::ValuesIn(kServers),
                         [](const auto& info) {
                             // Test names may not hold dots or dashes, so "7.0" becomes "Redis70"
                             // and "valkey-8.1" becomes "valkey81".
                             std::string n = info.param.name;
                             if (n.rfind("valkey", 0) != 0) n = "Redis" + n;
                             std::erase_if(n, [](char c) { return c == '.' || c == '-'; });
                             return n;
                         });

namespace {

// Takes every command a rebuilt value would send and drops it.
struct DroppedCommands : ValueSink {
    // The overrides accept their calls and keep nothing, so an allocation seen during the parse
    // comes from the parser or the decoder and not from the receiving side.
    Error begin(ValueKind, uint8_t) override { return {}; }
    Error end() override { return {}; }
    Error stringPiece(const Piece&) override { return {}; }
    Error listElement(const Piece&) override { return {}; }
    Error setMember(std::string_view) override { return {}; }
    Error zsetMember(std::string_view, double) override { return {}; }
    Error hashField(std::string_view, std::string_view, int64_t) override { return {}; }
};

}  // namespace

// A count or length far beyond the bytes that follow fails once the bytes run out, whether
// the value is captured as a payload or streamed as a large one, and nothing is allocated for
// what it announces.
TEST(QuorelRdbParse, AnnouncedCountsFarPastTheBytesAllocateNothing) {
    // 2^40, large enough that reserving even one byte for each announced item would stand out,
    // while each value is followed by a few bytes only.
    const uint64_t huge = uint64_t{1} << 40;
    auto r = [] { return Rdb{}; };
    std::string list = Listpack{}.str("a").build();
    struct Case {
        const char* name;
        uint8_t type;
        std::string value;
    } cases[] = {
        {"string", 0, r().len(huge).raw("abc").b},
        {"compressed string", 0, r().u8(0xC3).len(huge).len(huge).raw("ab").b},
        {"plain list", 1, r().len(huge).str("a").b},
        {"set", 2, r().len(huge).str("a").b},
        {"zset, text scores", 3, r().len(huge).str("a").u8(1).raw("1").b},
        {"hash", 4, r().len(huge).str("f").str("v").b},
        {"zset", 5, r().len(huge).str("a").binaryDouble(1).b},
        {"list nodes", 18, r().len(huge).len(2).str(list).b},
        {"list node bytes", 18, r().len(1).len(2).len(huge).raw("ab").b},
        {"stream nodes", 19, r().len(huge).str(std::string(16, '\0')).str(list).b},
        {"hash with field expiry", 22, r().len(huge).len(0).str("f").str("v").b},
    };
    for (const auto& c : cases) {
        // Capturing and streaming read a value through different code, so each case runs both
        // ways. The limit of 1 below is smaller than any payload here, so the value is handed
        // over.
        for (bool large : {false, true}) {
            // No end opcode or checksum is added, so the input runs out inside the value.
            std::string bytes = Rdb{}.header(12).u8(c.type).str("k").raw(c.value).b;
            StringSource src(bytes);
            RdbParser p(src);
            if (large) {
                p.setLargeValueHandler(1, [](const RdbEntryHeader&, LargeValue& v) {
                    DroppedCommands sink;
                    return v.decode(sink);
                });
            }
            AllocWatch watch;
            Error e = p.parse([](RdbEntry&&) { return Error{}; });
            // Read before the expectations, whose messages allocate memory too.
            size_t largest = watch.largestBytes();
            EXPECT_TRUE(e) << c.name << (large ? " (large)" : "");
            // A large value's bytes pass in pieces of a mebibyte, whatever it announces.
            EXPECT_LE(largest, size_t{2} << 20)
                << c.name << (large ? " (large)" : "") << ": allocated for a count";
        }
    }
}
