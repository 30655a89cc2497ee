/*
 * Checks the snapshot parser and the two codecs under it, CRC-64 and LZF decompression, against
 * bytes built by hand. Rdb writes the input, dumpOf builds the DUMP payload expected for a value,
 * and parseAll runs the parser and gathers what it hands over. The codec tests come first, since
 * the builders lean on crc64 for their checksums. One large snapshot, fullSnapshot, then serves
 * the tests for full parsing, function libraries, truncation and handler errors, so changing its
 * contents shifts the counts and positions they expect.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "crc64.h"
#include "lzf.h"
#include "rdb.h"

namespace {

// Assembles snapshot bytes by hand, in the server's encodings.
struct Rdb {
    std::string b;

    Rdb& raw(std::string_view s) { b.append(s); return *this; }
    Rdb& u8(unsigned v) { b.push_back(static_cast<char>(v)); return *this; }
    // Low byte first: le(1000, 2) gives E8 03. Expiry times, binary scores and checksums use this
    // order.
    Rdb& le(uint64_t v, int n) {
        for (int i = 0; i < n; ++i) u8((v >> (8 * i)) & 0xFF);
        return *this;
    }
    // High byte first: be(3, 4) gives 00 00 00 03. Wide lengths and stream IDs use this order.
    Rdb& be(uint64_t v, int n) {
        for (int i = n - 1; i >= 0; --i) u8((v >> (8 * i)) & 0xFF);
        return *this;
    }
    // Picks the shortest form: one byte below 64, two below 16384, five up to 32 bits, nine
    // beyond. For example 300 becomes 41 2C: the tag 0x40 with the high bits 1, then 0x2C. Rows
    // that want a wider form than needed must write it with u8 and be.
    Rdb& len(uint64_t v) {
        if (v < 64) return u8(static_cast<unsigned>(v));
        if (v < 16384) return u8(0x40 | static_cast<unsigned>(v >> 8)).u8(v & 0xFF);
        if (v <= 0xFFFFFFFFu) return u8(0x80).be(v, 4);
        return u8(0x81).be(v, 8);
    }
    Rdb& str(std::string_view s) { return len(s.size()).raw(s); }
    Rdb& header(int version = 10) {
        // Nine characters and the terminator fill the buffer; raw takes it as a C string, so only
        // the nine reach the snapshot.
        char h[10];
        std::snprintf(h, sizeof h, "REDIS%04d", version);
        return raw(h);
    }
    // EOF opcode and the running checksum (0 = written without one).
    std::string finish(bool checksum = true) {
        // The EOF opcode goes in before the sum is taken, because the checksum covers it. The call
        // appends to the builder itself, so a builder that is finished more than once has to be
        // copied first.
        u8(0xFF);
        uint64_t sum = checksum ? crc64(0, b) : 0;
        le(sum, 8);
        return b;
    }
};

// Lays out what DUMP returns: type byte, value bytes, version in two bytes with the low one first,
// then the CRC-64 of all of that, also low byte first. The second version byte is fixed at 0, so
// versions must stay below 256.
std::string dumpOf(uint8_t type, const std::string& value, int version = 10) {
    std::string p(1, static_cast<char>(type));
    p += value;
    p.push_back(static_cast<char>(version));
    p.push_back(0);
    uint64_t sum = crc64(0, p);
    for (int i = 0; i < 8; ++i) p.push_back(static_cast<char>(sum >> (8 * i)));
    return p;
}

struct Parsed {
    Error err;
    std::vector<RdbEntry> entries;
    uint64_t bytesRead = 0;
};

Parsed parseAll(const std::string& bytes) {
    StringSource src(bytes);
    RdbParser p(src);
    Parsed out;
    // An empty Error tells the parser to go on. Entries delivered before a failure stay in the
    // result, and bytesRead is filled in either way.
    out.err = p.parse([&](RdbEntry&& e) {
        out.entries.push_back(std::move(e));
        return Error{};
    });
    out.bytesRead = p.bytesRead();
    return out;
}

// A slow reference that shares nothing with the crc64 under test. It works from the lowest bit
// upwards and shifts right, so the constant is the polynomial in reversed bit order; there is no
// starting value and no final inversion.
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
    EXPECT_EQ(crc64(0, "123456789"), 0xE9C6D914C4B8D9CAULL);
    // DUMP of SET mykey 10 on a 7.0 server.
    EXPECT_EQ(crc64(0, std::string("\x00\xC0\x0A\x0A\x00", 5)), 0xBB63AE0E45579F6EULL);
    // Thirteen bytes: type, two of value, two of version, eight of checksum. The explicit length
    // is needed because the zero bytes would end a C string.
    EXPECT_EQ(dumpOf(0, "\xC0\x0A"),
              std::string("\x00\xC0\x0A\x0A\x00\x6E\x9F\x57\x45\x0E\xAE\x63\xBB", 13));
    EXPECT_EQ(crc64(0, ""), 0u);
}

TEST(QuorelRdbCodec, Crc64TablePathMatchesBitwiseAndIsIncremental) {
    std::string data;
    for (int i = 0; i < 300; ++i) data.push_back(static_cast<char>(i * 131 + 7));
    // Lengths on either side of 8, 16 and 64 show up a slip where work in blocks would hand over
    // to single bytes.
    for (size_t n : {0, 1, 7, 8, 9, 15, 16, 17, 63, 64, 65, 300}) {
        std::string_view s(data.data(), n);
        uint64_t whole = crc64(0, s);
        EXPECT_EQ(whole, crc64Bitwise(s)) << n;
        // Feeds the sum of the first part in as the start of the second. Cut 0 makes the first
        // part empty, and for lengths divisible by 5, such as 15, the last cut makes the second
        // part empty.
        for (size_t cut = 0; cut <= n; cut += 5)
            EXPECT_EQ(crc64(crc64(0, s.substr(0, cut)), s.substr(cut)), whole) << n << "/" << cut;
    }
}

TEST(QuorelRdbCodec, LzfDecompresses) {
    struct Case {
        // A control byte below 0x20 starts a literal run of that many bytes plus one. Otherwise
        // its top three bits plus 2 give the copy length, and its low five bits with the next byte
        // give the distance minus one. 0x60 0x00 thus copies 5 bytes from distance 1. Top bits of
        // 7 add an extra length byte: E0 0A 00 copies 7 + 10 + 2 = 19.
        std::string in;
        std::string out;
    } cases[] = {
        {std::string("\x02" "abc", 4), "abc"},                          // literal run
        {std::string("\x00" "a\x60\x00", 4), std::string(6, 'a')},      // overlapping copy, distance 1
        {std::string("\x00" "a\xE0\x0A\x00", 5), std::string(20, 'a')},  // extended length
        {std::string("\x02" "abc\x20\x02", 6), "abcabc"},               // distance 3
        {std::string("\x01" "xy\x40\x01\x00" "z", 7), "xyxyxyz"},       // copy then literal
        {"", ""},
    };
    for (const auto& c : cases) {
        auto r = lzfDecompress(c.in, c.out.size());
        ASSERT_TRUE(r.ok()) << r.err.msg;
        EXPECT_EQ(r.value, c.out);
    }
}

TEST(QuorelRdbCodec, LzfRejectsCorruptInput) {
    struct Case {
        // The declared length must be met exactly: the same three literal bytes fail for 2 and for
        // 5. The first row asks for a copy while no output exists yet.
        std::string in;
        size_t outLen;
    } cases[] = {
        {std::string("\x20\x00", 2), 3},           // reference before the start
        {std::string("\x02" "abc", 4), 2},         // output past the declared length
        {std::string("\x00" "a\x60\x00", 4), 4},   // copy past the declared length
        {std::string("\x05" "ab", 3), 6},          // literal cut short
        {std::string("\x00" "a\xE0", 3), 20},      // reference cut short
        {std::string("\x00" "a\x60", 3), 6},       // distance byte missing
        {std::string("\x02" "abc", 4), 5},         // expands to less than declared
        {std::string("\x00" "a", 2), size_t{1} << 40},  // more than the input can hold
    };
    for (const auto& c : cases) EXPECT_FALSE(lzfDecompress(c.in, c.outLen).ok()) << c.outLen;
}

namespace {

// One value of every type the parser walks, with the key each is stored under.
struct ValueCase {
    // Serves both as the key in the snapshot and as the label in a failure message.
    const char* name;
    uint8_t type;
    std::string value;
};

std::vector<ValueCase> everyValueType() {
    // Each row needs a fresh builder, since every call appends to the one it is made on.
    auto r = [] { return Rdb{}; };
    // Marker C3, compressed length 5, plain length 20, then the five compressed bytes.
    std::string lzfText = std::string("\xC3", 1) + Rdb{}.len(5).len(20).b +
                          std::string("\x00" "a\xE0\x0A\x00", 5);  // 20 x 'a'
    // An ID is 16 raw bytes, milliseconds then sequence, both high byte first. The times written
    // beside the IDs below are low byte first.
    std::string id1 = Rdb{}.be(1700000000000ULL, 8).be(0, 8).b;
    std::string id2 = Rdb{}.be(1700000000000ULL, 8).be(1, 8).b;
    // A stream: one node, counters, a group with a two-entry PEL and one consumer.
    auto stream = [&](int form) {
        Rdb s;
        s.len(1).str(id1).str("listpack-of-entries");
        s.len(2).len(1700000000000ULL).len(1);  // length, last ID
        // Form 2 adds the first ID, the highest deleted ID and the count of entries ever added.
        if (form >= 2) s.len(1700000000000ULL).len(0).len(0).len(0).len(3);
        s.len(2);  // groups
        s.str("g1").len(1700000000000ULL).len(1);
        // All ones does not fit the shorter lengths, so this also exercises the nine-byte form.
        if (form >= 2) s.len(~uint64_t{0});  // entries read unknown: all ones
        // The group's pending list carries a delivery time and a delivery count after each raw ID;
        // the consumer's list further down holds bare IDs.
        s.len(2).raw(id1).le(1700000000123ULL, 8).len(1).raw(id2).le(1700000000456ULL, 8).len(4);
        s.len(1).str("alice").le(1700000000999ULL, 8);
        // Only form 3 has this second consumer time. A parser that missed it would read the
        // following count from the wrong place.
        if (form >= 3) s.le(1700000000888ULL, 8);
        s.len(2).raw(id1).raw(id2);
        s.str("g2").len(0).len(0);
        if (form >= 2) s.len(0);
        s.len(0).len(0);
        return s.b;
    };
    // Text such as "ziplist" sits where a packed blob belongs, so these rows pass only while the
    // parser copies a blob without looking inside. In zset-text a score is a length byte and
    // digits, while 253, 254 and 255 stand alone for nan, inf and -inf. The module row pairs
    // opcodes with values until opcode 0.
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
        {"zset-text", 3, r().len(4).str("a").u8(3).raw("1.5").str("b").u8(253).str("c").u8(254)
                             .str("d").u8(255).b},
        {"hash-plain", 4, r().len(2).str("f1").str("v1").str("f2").raw(std::string("\xC1\x00\x01", 3)).b},
        {"zset-binary", 5, r().len(2).str("a").le(0x3FF8000000000000ULL, 8).str("b")
                               .le(0x7FF0000000000000ULL, 8).b},
        {"module", 7, r().len(0x1234567890ABCDEFULL).len(2).len(7).len(3).le(0, 4).len(4)
                          .le(0, 8).len(5).str("blob").len(1).len(9).len(0).b},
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
    // Integer-encoded: 0x40 is 64, and the next field's four bytes, 0x0001E240, are 123456. The
    // aux handler is expected to get them as decimal text.
    s.u8(0xFA).str("redis-bits").raw("\xC0\x40");
    s.u8(0xFA).str("repl-offset").raw(std::string("\xC2\x40\xE2\x01\x00", 5));
    s.u8(0xF7).len(0xABCDEF).len(2).len(1).len(2).len(5).len(5).str("aux").len(0);
    s.u8(0xF5).str("#!lua name=lib\nredis.register_function('f', function() return 1 end)");
    s.u8(0xF6).str("old").str("LUA").len(1).str("desc").str("return 1");
    // The sizes after 0xFB are only hints: 30 keys are announced here and 31 follow, yet the parse
    // has to succeed.
    s.u8(0xFE).len(0).u8(0xFB).len(30).len(2);
    for (const auto& c : everyValueType()) s.u8(c.type).str(c.name).raw(c.value);
    // Attributes come before the type byte and belong to the next key alone. This one has an
    // expiry in milliseconds and an idle time; the next has one in seconds and a one-byte
    // frequency.
    s.u8(0xFC).le(1700000000000ULL, 8).u8(0xF8).len(3600).u8(0).str("ttl-ms").str("v");
    s.u8(0xFD).le(1700000000, 4).u8(0xF9).u8(7).u8(0).str("ttl-sec").str("v");
    s.u8(0).str("no-ttl").str("v");  // attributes must not leak to the next key
    s.u8(0xFE).len(300).u8(0xFB).len(4).len(0);
    // Keys are decoded, unlike values: 7B becomes "123", FC18 becomes "-1000", and the compressed
    // one expands to twenty k's.
    s.u8(0).raw("\xC0\x7B").str("int8 key");
    s.u8(0).raw("\xC1\x18\xFC").str("int16 key");
    s.u8(0).raw(std::string("\xC2\x00\x00\x00\x80", 5)).str("int32 key");
    s.u8(0).raw(std::string("\xC3\x05\x14\x00" "k\xE0\x0A\x00", 8)).str("lzf key");
    s.u8(0).str(std::string("\x00\xFF\r\n", 4)).str("binary key");
    // A second module block with no data, only its phase field and the end mark; it still counts
    // as skipped.
    s.u8(0xF7).len(0xABCDEF).len(2).len(2).len(0);
    return s.finish();
}

}  // namespace

TEST(QuorelRdbParse, EveryOpcodeAndValueType) {
    std::string bytes = fullSnapshot();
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
    // No function handler is set here, so both library forms count as skipped.
    EXPECT_EQ(p.functionsSkipped(), 2u);
    EXPECT_EQ(p.moduleAuxSkipped(), 2u);
    EXPECT_EQ(aux, (std::map<std::string, std::string>{
                       {"redis-ver", "7.0.15"}, {"redis-bits", "64"}, {"repl-offset", "123456"}}));

    auto cases = everyValueType();
    // All value types in database 0, then the three keys about attributes, then five in database
    // 300. The indexes below rely on this order.
    ASSERT_EQ(got.size(), cases.size() + 3 + 5);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(got[i].key, cases[i].name);
        EXPECT_EQ(got[i].db, 0);
        EXPECT_EQ(got[i].expireMs, -1);
        // The value bytes must be carried over unchanged, even the lengths written wider than
        // needed; only type, version and checksum are put around them.
        EXPECT_EQ(got[i].payload, dumpOf(cases[i].type, cases[i].value));
    }
    const RdbEntry* rest = &got[cases.size()];
    EXPECT_EQ(rest[0].expireMs, 1700000000000LL);
    EXPECT_EQ(rest[0].idleSec, 3600);
    EXPECT_EQ(rest[0].freq, -1);
    // Written as 1700000000 seconds, so this shows the conversion to milliseconds.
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
    EXPECT_EQ(keys, (std::vector<std::string>{"123", "-1000", "-2147483648",
                                              "k" + std::string(19, 'k'),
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
    EXPECT_EQ(p.functionsSkipped(), 1u);  // the release-candidate form has no loadable code

    StringSource again(bytes);
    RdbParser q(again);
    // The handler's own error must come back word for word, without the "snapshot: " prefix that
    // the parser's errors carry.
    q.setFunctionHandler([](std::string&&) { return Error{"target refused"}; });
    EXPECT_EQ(q.parse([](RdbEntry&&) { return Error{}; }).msg, "target refused");
}

TEST(QuorelRdbParse, WorkedExampleAndChecksumForms) {
    Rdb s;
    s.header(10).u8(0xFE).len(0).u8(0xFB).len(1).len(1);
    s.u8(0xFC).le(1700000000000ULL, 8).u8(0).str("foo").str("bar");
    // Finishing a copy leaves s open, so it can be finished again below without a checksum.
    std::string good = Rdb{s}.finish();
    auto r = parseAll(good);
    ASSERT_FALSE(r.err) << r.err.msg;
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0].key, "foo");
    EXPECT_EQ(r.entries[0].expireMs, 1700000000000LL);
    EXPECT_EQ(r.entries[0].payload, dumpOf(0, std::string("\x03" "bar", 4)));

    EXPECT_FALSE(parseAll(Rdb{s}.finish(false)).err) << "a zero checksum means none was written";
    std::string bad = good;
    bad.back() ^= 1;
    EXPECT_NE(parseAll(bad).err.msg.find("checksum mismatch"), std::string::npos);
    std::string flipped = good;
    // The last eight bytes are the checksum and the ninth from the end is the EOF opcode, so the
    // tenth is the final letter of "bar", which turns into "bas".
    flipped[flipped.size() - 10] ^= 1;  // inside the value: parses, but the sum disagrees
    EXPECT_NE(parseAll(flipped).err.msg.find("checksum mismatch"), std::string::npos);

    // Version 11 payloads carry 11; before version 5 there is no checksum at all.
    auto v11 = parseAll(Rdb{}.header(11).u8(0).str("k").str("v").finish());
    ASSERT_EQ(v11.entries.size(), 1u);
    EXPECT_EQ(v11.entries[0].payload, dumpOf(0, std::string("\x01v", 2), 11));
    Rdb old;
    // The snapshot ends right at the EOF opcode; waiting for eight more bytes would fail.
    old.header(4).u8(0).str("k").str("v").u8(0xFF);
    auto v4 = parseAll(old.b);
    EXPECT_FALSE(v4.err) << v4.err.msg;
    EXPECT_EQ(v4.bytesRead, old.b.size());
}

TEST(QuorelRdbParse, EveryTruncationFails) {
    std::string bytes = fullSnapshot();
    // Stops one byte short of the whole, so prefixes that lack only part of the checksum must fail
    // as well.
    for (size_t n = 0; n < bytes.size(); ++n) {
        auto r = parseAll(bytes.substr(0, n));
        ASSERT_TRUE(r.err) << "prefix of " << n << " bytes parsed";
        EXPECT_LE(r.bytesRead, n);
    }
}

TEST(QuorelRdbParse, BadInputIsAnError) {
    // Leaves out the EOF opcode and the checksum, because the parser should stop inside the value.
    auto withKey = [](std::string value, uint8_t type = 0) {
        return Rdb{}.header(10).u8(type).str("k").raw(value).b;
    };
    // Nine bytes that claim a length of 2^60. The parser has to run out of input and report that;
    // reserving the claimed size up front would throw instead.
    std::string huge = Rdb{}.u8(0x81).be(uint64_t{1} << 60, 8).b;
    struct Case {
        const char* name;
        // Each row goes wrong at one chosen depth. The stream row passes nine zero fields, one
        // group, its name and three more zeros before the pending count claims 2^60. Type 22 is
        // the first past stream-3, and the module aux row has 5 where the phase opcode 2 belongs.
        std::string bytes;
        const char* want;
    } cases[] = {
        {"signature", "RADIS0010\xFF", "no REDIS signature"},
        {"version digits", "REDIS00x0\xFF", "bad version digits"},
        {"newer version", Rdb{}.header(12).finish(), "unsupported snapshot version 12"},
        {"unknown opcode", Rdb{}.header(10).u8(0x08).finish(), "unknown opcode or value type 0x08"},
        {"type past the range", Rdb{}.header(10).u8(22).finish(), "0x16"},
        {"length encoding", withKey("\x82"), "unknown length encoding 0x82"},
        {"string encoding", withKey("\xC4"), "unknown string encoding 4"},
        {"encoded count", withKey("\xC0", 2), "string encoding where a length belongs"},
        {"huge string", withKey(huge), "unexpected end of input"},
        {"huge key", Rdb{}.header(10).u8(0).raw(huge).b, "unexpected end of input"},
        {"huge list", withKey(huge, 18), "unexpected end of input"},
        {"huge stream PEL", withKey(Rdb{}.len(0).len(0).len(0).len(0).len(0).len(0).len(0)
                                        .len(0).len(0).len(1).str("g").len(0).len(0).len(0).raw(huge).b,
                                    19),
         "unexpected end of input"},
        {"huge lzf key", Rdb{}.header(10).u8(0).u8(0xC3).len(2).raw(huge.substr(0)).b,
         "claims"},
        {"corrupt lzf key", Rdb{}.header(10).u8(0).u8(0xC3).len(2).len(3).raw("\x20\x00").finish(),
         "lzf: back reference before the start"},
        {"list container", withKey(Rdb{}.len(1).len(3).str("x").b, 18), "unknown list node container 3"},
        {"module opcode", withKey(Rdb{}.len(1).len(6).b, 7), "unknown module data opcode 6"},
        {"old module form", withKey(Rdb{}.len(1).b, 6), "pre-release form"},
        {"module aux phase", Rdb{}.header(10).u8(0xF7).len(1).len(5).finish(), "phase field"},
        {"database number", Rdb{}.header(10).u8(0xFE).raw(huge).finish(), "out of range"},
    };
    for (const auto& c : cases) {
        auto r = parseAll(c.bytes);
        EXPECT_NE(r.err.msg.find(c.want), std::string::npos) << c.name << ": " << r.err.msg;
        // rfind from position 0 tests for a prefix. The LZF decoder's message must carry it too,
        // so the parser has to wrap what the codec returns.
        EXPECT_EQ(r.err.msg.rfind("snapshot: ", 0), 0u) << c.name;
    }
}

TEST(QuorelRdbParse, EntryHandlerErrorStopsTheParse) {
    int calls = 0;
    StringSource src(fullSnapshot());
    RdbParser p(src);
    // The second entry is refused; a count of 2 afterwards shows that the parser offered no third
    // one, and the message comes back unaltered.
    Error e = p.parse([&](RdbEntry&&) { return ++calls == 2 ? Error{"stop here"} : Error{}; });
    EXPECT_EQ(e.msg, "stop here");
    EXPECT_EQ(calls, 2);
}
