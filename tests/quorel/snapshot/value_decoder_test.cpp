/*
 * Checks the value decoder for the value types other than streams, which join in one test. Two
 * tables, everyType and fieldExpiryTypes, pair encoded bytes with the text DecodedValue should
 * render, and most of the tests run over them: as they stand, cut short, with one byte changed, or
 * into a sink that refuses. A new row is thus put through all of these, and needs a complete value
 * without surplus bytes. Other tests cover piecewise delivery, error messages, allocation limits
 * and the type bytes whose meaning depends on the format version.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include "snapshot/dump_payload.h"
#include "snapshot/snapshot_reader.h"
#include "snapshot/value_decoder.h"
#include "snapshot/value_walker.h"
#include "support/alloc_watch.h"
#include "support/decoded_value.h"
#include "support/rdb_builder.h"

namespace {

struct Decoded {
    DecodedValue v;
    std::string err;
};

// The version matters because the payload's format decides which type bytes exist and what they
// mean: 22 is one hash layout in format 12 and another in format 80.
Decoded decode(uint8_t type, const std::string& value, int version = 10) {
    Decoded d;
    d.err = decodeDumpPayload(dumpOf(type, value, version), d.v).msg;
    return d;
}

struct ValueCase {
    const char* name;
    uint8_t type;
    std::string value;
    std::string want;  // DecodedValue::text()
};

std::string listpackOf(std::initializer_list<std::string_view> items) {
    Listpack lp;
    for (auto s : items) lp.item(s);
    return lp.build();
}

// A value of every type in its typical and corner encodings, with the content it holds.
std::vector<ValueCase> everyType() {
    auto r = [] { return Rdb{}; };
    // After the module id come opcodes, each with its operand: 2 takes a length-encoded number, 3
    // four raw bytes, 4 eight raw bytes and 5 a string, and 0 ends the value. The decoder must
    // know each operand's size to find that end, since no total length is stored.
    std::string moduleOps = r().len(0x1234567890ABCDEFULL)
                                .len(2)
                                .len(7)
                                .len(3)
                                .le(0, 4)
                                .len(4)
                                .le(0, 8)
                                .len(5)
                                .str("blob")
                                .len(0)
                                .b;
    // Four items in 18 bytes: "f", "v", "n" and the integer 2A, which must come out as the text
    // "42".
    std::string hashLp = hex("12 00 00 00 04 00 81 66 02 81 76 02 81 6E 02 2A 01 FF");
    // Scores may be listpack integers or text: "a" has the integer 1, while "c" and "b" have the
    // strings "-inf" and "2.5".
    std::string zsetLp = hex(
        "1D 00 00 00 06 00 81 63 02 84 2D 69 6E 66 05 81 61 02 01 01 81 62 02 83 32 2E 35 04 FF");
    // Each node starts with its container, 1 for a plain element and 2 for a listpack. The plain
    // one has the 14-bit length 63 28, that is 0x23 << 8 | 0x28 = 9000, followed by 9000 bytes of
    // 44.
    std::string plainNodes =
        hex("03 02 0A 0A 00 00 00 01 00 81 78 02 FF 01 63 28 <9000x44> 02 0A 0A 00 00 00 01 00 81 "
            "79 02 FF");
    std::string quicklist1 = r().len(3)
                                 .str(Ziplist{}.item("a").item("-7").build())
                                 .str(Ziplist{}.build())  // empty nodes are skipped
                                 .strLzf(Ziplist{}.item(std::string(40, 'z')).item("300").build())
                                 .b;
    std::string triplets =
        hex("2C 2C 00 00 00 09 00 81 63 02 03 01 F4 00 50 5C 18 A3 01 00 00 09 81 62 02 02 01"
            "F4 00 38 D3 60 BA 01 00 00 09 81 61 02 01 01 00 01 FF");
    // Lists keep their stored order, but sets, hashes and sorted sets are rendered sorted, the
    // last by score, so the wanted text can differ from the bytes: the set stored as "m", 5, ""
    // reads "" "5" "m". Integers are little-endian and signed, so C1 18 FC is 0xFC18 = -1000. In
    // the zipmap the second value is followed by two unused bytes, 7A 7A, which its free count of
    // 2 tells the decoder to pass over.
    return {
        {"plain string", 0, r().str("bar").b, "string \"bar\""},
        {"empty string", 0, r().str("").b, "string \"\""},
        {"int8", 0, hex("C0 F6"), "string \"-10\""},
        {"int16", 0, hex("C1 18 FC"), "string \"-1000\""},
        {"int32", 0, hex("C2 00 00 00 80"), "string \"-2147483648\""},
        {"lzf string", 0, r().strLzf(std::string(50, 'a') + "tail").b,
         "string \"" + std::string(50, 'a') + "tail\""},
        {"linked list", 1, r().len(3).str("a").strInt(12).strLzf(std::string(30, 'b')).b,
         "list \"a\" \"12\" \"" + std::string(30, 'b') + "\""},
        {"hash table set", 2, r().len(3).str("m").strInt(5).str("").b, "set \"\" \"5\" \"m\""},
        {"zset text scores", 3,
         r().len(4)
             .str("a")
             .u8(3)
             .raw("1.5")
             .str("b")
             .u8(254)
             .str("c")
             .u8(255)
             .str("d")
             .u8(5)
             .raw("-1e-7")
             .b,
         "zset \"c\"=-inf \"d\"=-1e-07 \"a\"=1.5 \"b\"=inf"},
        {"hash table hash", 4, r().len(2).str("f").strInt(100).str("g").str("").b,
         "hash \"f\"=\"100\" \"g\"=\"\""},
        {"binary scores", 5, hex("02 01 61 00 00 00 00 00 00 F8 3F 01 62 00 00 00 00 00 00 F0 FF"),
         "zset \"b\"=-inf \"a\"=1.5"},
        {"module", 7, moduleOps,
         "module 1311768467294899695 " +
             [&] {
                 // The wanted text holds the value's bytes in hex after the decimal id, and those
                 // bytes begin with the encoded id itself.
                 std::string h;
                 char buf[4];
                 // unsigned char keeps bytes from 80 up positive; sign-extended they would print
                 // as ffffff.. and be cut off by the four-byte buffer.
                 for (unsigned char c : moduleOps) {
                     std::snprintf(buf, sizeof buf, "%02x", c);
                     h += buf;
                 }
                 return h;
             }()},
        {"zipmap", 9, r().str(hex("02 02 66 31 02 00 76 31 02 66 32 02 02 76 32 7A 7A FF")).b,
         "hash \"f1\"=\"v1\" \"f2\"=\"v2\""},
        {"ziplist list", 10,
         r().str(hex("26 00 00 00 1B 00 00 00 06 00 00 01 61 03 F8 02 FE FB 03 C0 E8 03 04 F0 A0 86"
                     "01 05 E0 00 5E D0 B2 00 00 00 00 FF"))
             .b,
         "list \"a\" \"7\" \"-5\" \"1000\" \"100000\" \"3000000000\""},
        {"intset", 11, r().str(hex("02 00 00 00 03 00 00 00 FD FF 01 00 02 00")).b,
         "set \"-3\" \"1\" \"2\""},
        {"ziplist zset", 12,
         r().str(hex("19 00 00 00 16 00 00 00 04 00 00 03 6F 6E 65 05 F2 02 03 74 77 6F 05 F3 FF"))
             .b,
         "zset \"one\"=1 \"two\"=2"},
        {"ziplist hash", 13, r().str(Ziplist{}.item("f").item("1").item("g").item("x").build()).b,
         "hash \"f\"=\"1\" \"g\"=\"x\""},
        {"quicklist of ziplists", 14, quicklist1,
         "list \"a\" \"-7\" \"" + std::string(40, 'z') + "\" \"300\""},
        {"listpack hash", 16, r().str(hashLp).b, "hash \"f\"=\"v\" \"n\"=\"42\""},
        {"listpack zset", 17, r().str(zsetLp).b, "zset \"c\"=-inf \"a\"=1 \"b\"=2.5"},
        {"packed node", 18,
         hex("01 02 15 15 00 00 00 05 00 81 61 02 81 62 02 7B 01 DF FB 02 C3 E8 02 FF"),
         "list \"a\" \"b\" \"123\" \"-5\" \"1000\""},
        {"plain node between packed ones", 18, plainNodes,
         "list \"x\" \"" + std::string(9000, 'D') + "\" \"y\""},
        {"compressed plain and packed nodes", 18,
         r().len(2)
             .len(1)
             .strLzf(std::string(100, 'p'))
             .len(2)
             .strLzf(listpackOf({std::string(30, 'q'), "1"}))
             .b,
         "list \"" + std::string(100, 'p') + "\" \"" + std::string(30, 'q') + "\" \"1\""},
        {"listpack set", 20, hex("0C 0C 00 00 00 02 00 81 78 02 07 01 FF"), "set \"7\" \"x\""},
        {"empty listpack set", 20, r().str(Listpack{}.build()).b, "set"},
    };
}

// The hash types with per-field expiry, from format version 12.
std::vector<ValueCase> fieldExpiryTypes() {
    // Nine items, three for each field: name, value and absolute expiry in milliseconds, where 0
    // means none. F4 introduces a 64-bit little-endian integer, so 00 50 5C 18 A3 01 00 00 is
    // 1800000000000. Fields are stored by expiry, with the one that has none at the end.
    std::string triplets =
        hex("2C 00 00 00 09 00 81 63 02 03 01 F4 00 50 5C 18 A3 01 00 00 09 81 62 02 02 01"
            "F4 00 38 D3 60 BA 01 00 00 09 81 61 02 01 01 00 01 FF");
    // Type 24 stores a minimum time and then, for each field, 0 for no expiry or the distance from
    // that minimum plus one. With minimum 1000, a stored 1 gives 1000 and 501 gives 1000 + 501 - 1
    // = 1500. Types 22 and 23 hold absolute times without a minimum. Type 25 has a minimum ahead
    // of its triplets, but their times are absolute already, so the wrong minimum of 7 must not
    // affect the result.
    return {
        {"absolute table (pre-release)", 22,
         hex("02 81 00 00 01 BA 60 D3 38 00 01 62 01 32 00 01 61 01 31"),
         "hash \"a\"=\"1\" \"b\"=\"2\"@1900000000000"},
        {"listpack triplets (pre-release)", 23, Rdb{}.str(triplets).b,
         "hash \"a\"=\"1\" \"b\"=\"2\"@1900000000000 \"c\"=\"3\"@1800000000000"},
        {"relative table", 24, hex("00 50 5C 18 A3 01 00 00 02 01 01 62 C0 02 00 01 61 C0 01"),
         "hash \"a\"=\"1\" \"b\"=\"2\"@1800000000000"},
        {"relative table, later fields", 24,
         Rdb{}.le(1000, 8).len(2).len(1).str("f").str("x").len(501).str("g").str("y").b,
         "hash \"f\"=\"x\"@1000 \"g\"=\"y\"@1500"},
        {"listpack triplets, stale minimum", 25, Rdb{}.le(7, 8).str(triplets).b,
         "hash \"a\"=\"1\" \"b\"=\"2\"@1900000000000 \"c\"=\"3\"@1800000000000"},
    };
}

}  // namespace

TEST(QuorelValueDecoder, EveryTypeYieldsItsContent) {
    auto cases = everyType();
    for (const auto& c : fieldExpiryTypes()) cases.push_back(c);
    for (const auto& c : cases) {
        // The types from 22 up need format 12; the others are decoded in format 10.
        Decoded d = decode(c.type, c.value, c.type >= 22 ? 12 : 10);
        EXPECT_EQ(d.err, "") << c.name;
        EXPECT_EQ(d.v.text(), c.want) << c.name;
        EXPECT_EQ(d.v.type, c.type) << c.name;
        // begin and end must each reach the sink exactly once, even for an empty set.
        EXPECT_EQ(d.v.begins, 1) << c.name;
        EXPECT_EQ(d.v.ends, 1) << c.name;
    }
}

TEST(QuorelValueDecoder, EveryTruncationFails) {
    auto cases = everyType();
    for (const auto& c : fieldExpiryTypes()) cases.push_back(c);
    // Cuts at each length from 0 to one byte short of the whole. A table value with a surplus byte
    // at its end would fail here, because its shorter form would still decode.
    for (const auto& c : cases)
        for (size_t n = 0; n < c.value.size(); ++n)
            EXPECT_NE(decode(c.type, c.value.substr(0, n), 12).err, "")
                << c.name << " cut at " << n;
}

TEST(QuorelValueDecoder, ModuleValueIsItsRawBytes) {
    // Longer than three pieces, so the raw bytes must arrive in several parts, yet joined they
    // have to equal the input, with the id in front and the closing 0 included.
    std::string big(3 * kPieceBytes + 5, 'm');
    std::string ops = Rdb{}.len(0x1234567890ABC002ULL).len(5).str(big).len(0).b;
    Decoded d = decode(7, ops);
    ASSERT_EQ(d.err, "");
    EXPECT_EQ(d.v.moduleRaw, ops);
    EXPECT_EQ(d.v.moduleId, 0x1234567890ABC002ULL);
    EXPECT_LE(d.v.largestPiece, kPieceBytes);
    // Nine 6-bit characters, first in the highest bits, over a 10-bit encoding version.
    uint64_t id = 0;
    // Letters follow the order A to Z, then a to z, so 'a' is 26 and 'm' is 12 + 26 = 38. Nine
    // characters fill 54 bits, and the shift by 10 below makes room for the version, which must
    // not show in the name.
    for (char ch : std::string("mymodtype")) id = id << 6 | (ch - 'a' + 26);
    EXPECT_EQ(moduleTypeName(id << 10 | 3), "mymodtype");
    // Puts 62 and 63, the last two codes, into the first two places, at bits 48 and 42 of the
    // 54-bit name; the seven zero codes that remain read as 'A'.
    EXPECT_EQ(moduleTypeName((uint64_t{62} << 48 | uint64_t{63} << 42) << 10), "-_AAAAAAA");
}

TEST(QuorelValueDecoder, LongStringsAndPlainNodesStreamInPieces) {
    std::string plain(3 * kPieceBytes + 17, '\0');
    // i * 7 alone would repeat every 256 bytes, and a piece misplaced by a multiple of 256 would
    // go unnoticed; i / 1000 shifts the pattern as it goes.
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i * 7 + i / 1000);
    std::string packable;
    while (packable.size() < 5 * kPieceBytes)
        packable += "pattern-" + std::to_string(packable.size() % 97);
    struct Case {
        const char* name;
        uint8_t type;
        std::string value;
        // A reference, so plain and packable must outlive the table and stay unchanged while it is
        // in use.
        const std::string& content;
    } cases[] = {
        {"plain string", 0, Rdb{}.str(plain).b, plain},
        {"compressed string", 0, Rdb{}.strLzf(packable).b, packable},
        {"plain list node", 18, Rdb{}.len(1).len(1).str(plain).b, plain},
        {"compressed plain list node", 18, Rdb{}.len(1).len(1).strLzf(packable).b, packable},
        {"linked list element", 1, Rdb{}.len(1).str(plain).b, plain},
    };
    for (const auto& c : cases) {
        Decoded d = decode(c.type, c.value);
        ASSERT_EQ(d.err, "") << c.name;
        // Type 0 arrives through the string callback, while both list types deliver a single
        // element.
        const std::string& got = c.type == 0 ? d.v.string : d.v.elements.at(0);
        EXPECT_TRUE(got == c.content) << c.name;
        EXPECT_LE(d.v.largestPiece, kPieceBytes) << c.name;
        // The content needs size / kPieceBytes pieces plus one for the remainder: 3 + 1 = 4 for
        // plain, with its 17 extra bytes. The sum is right only while no content is an exact
        // multiple of kPieceBytes.
        EXPECT_GE(d.v.pieces, c.content.size() / kPieceBytes + 1) << c.name;
    }
}

TEST(QuorelValueDecoder, BadValuesAreErrors) {
    auto r = [] { return Rdb{}; };
    const uint64_t huge = uint64_t{1} << 60;
    double nan = std::nan("");
    // Limits are tested one step past the edge. With a minimum of 2^48 - 10, a relative expiry of
    // 11 gives 2^48 - 10 + 11 - 1 = 2^48, the first time out of range. In the corrupt compressed
    // string, 20 00 is a back reference of three bytes at distance 1, but nothing has been written
    // to copy from. Two compressed bytes cannot expand to 1000, so that claim is refused by its
    // size alone.
    struct Case {
        const char* name;
        uint8_t type;
        std::string value;
        const char* want;
    } cases[] = {
        {"NaN binary score", 5, r().len(1).str("a").binaryDouble(nan).b, "NaN score"},
        {"NaN text score", 3, r().len(1).str("a").u8(253).b, "NaN score"},
        {"NaN listpack score", 17, r().str(Listpack{}.str("a").str("nan").build()).b, "NaN score"},
        {"text score not a number", 3, r().len(1).str("a").u8(3).raw("1.x").b, "not a number"},
        {"listpack score not a number", 17, r().str(Listpack{}.str("a").str("").build()).b,
         "is not a number"},
        {"odd zset listpack", 17, r().str(Listpack{}.str("a").num(1).str("b").build()).b,
         "not a multiple of 2"},
        {"odd hash ziplist", 13, r().str(Ziplist{}.str("f").build()).b, "not a multiple of 2"},
        {"triplets short", 25, r().le(0, 8).str(Listpack{}.str("f").str("v").build()).b,
         "not a multiple of 3"},
        {"expiry not a number", 25,
         r().le(0, 8).str(Listpack{}.str("f").str("v").str("x").build()).b,
         "field expiry is not a time"},
        {"expiry past 2^48", 23,
         r().str(Listpack{}.str("f").str("v").num(int64_t{1} << 48).build()).b,
         "field expiry is not a time"},
        {"absolute expiry past 2^48", 22, r().len(1).len(uint64_t{1} << 48).str("f").str("v").b,
         "field expiry out of range"},
        {"relative expiry overflows", 24,
         r().le((uint64_t{1} << 48) - 10, 8).len(1).len(11).str("f").str("v").b,
         "field expiry out of range"},
        {"negative minimum", 24, r().le(~uint64_t{0}, 8).len(1).len(1).str("f").str("v").b,
         "field expiry out of range"},
        {"list node container", 18, r().len(1).len(3).str("x").b, "unknown list node container 3"},
        {"empty plain node", 18, r().len(1).len(1).str("").b, "empty list node"},
        {"empty packed node", 18, r().len(1).len(2).str("").b, "empty list node"},
        {"empty intset", 11, r().str(intset(2, {})).b, "intset: no elements"},
        {"listpack in a list node", 18, r().len(1).len(2).str("notalistpack").b, "listpack:"},
        {"module opcode", 7, r().len(1).len(6).b, "unknown module data opcode 6"},
        {"count beyond the bytes", 1, r().len(huge).str("a").b, "unexpected end of input"},
        {"string beyond the bytes", 0, r().len(huge).raw("abc").b,
         "a string of 1152921504606846976 bytes, 3 left"},
        {"set count beyond the bytes", 2, r().len(huge).str("a").b, "unexpected end of input"},
        {"hash count beyond the bytes", 4, r().len(huge).str("a").str("b").b,
         "unexpected end of input"},
        {"compressed length beyond the bytes", 0, r().u8(0xC3).len(huge).len(3).raw("ab").b,
         "unexpected end of input"},
        {"expanded length beyond reach", 0, r().u8(0xC3).len(2).len(1000).raw("ab").b,
         "claims 1000 bytes expanded"},
        {"corrupt compressed string", 0, r().u8(0xC3).len(2).len(3).raw(hex("20 00")).b,
         "lzf: back reference before the start"},
        {"unknown string encoding", 0, hex("C4"), "unknown string encoding 4"},
        {"pre-release module", 6, r().len(1).b, "pre-release form"},
        {"type 8", 8, r().len(1).b, "unknown value type 8"},
        {"type 26", 26, r().len(1).b, "unknown value type 26"},
    };
    for (const auto& c : cases) {
        AllocWatch watch;
        // Format 12 is used throughout so that types 22 to 25 reach their own checks and are not
        // turned away as unknown.
        Decoded d = decode(c.type, c.value, 12);
        EXPECT_NE(d.err.find(c.want), std::string::npos) << c.name << ": " << d.err;
        // The decoder's own errors carry this prefix; errors returned by a sink do not.
        EXPECT_EQ(d.err.rfind("DUMP payload: ", 0), 0u) << c.name << ": " << d.err;
        EXPECT_LT(watch.largestBytes(), 1u << 16) << c.name << ": allocated for a count";
    }
}

// A sink's error ends the decode and comes back unchanged, whichever element it refused.
TEST(QuorelValueDecoder, SinkErrorsStopTheDecode) {
    // Refuses the n-th piece of content and passes the earlier ones on to DecodedValue. begin and
    // end are not counted, and since the count comes first in each override, refused content is
    // not stored.
    struct FailAt : DecodedValue {
        int left;
        explicit FailAt(int n) : left(n) {}
        // Fails on exactly one call: later ones take left below zero and succeed. A decoder that
        // ignored the error would thus run on to end(), which the check on ends would reveal.
        Error count() { return --left == 0 ? Error{"sink says stop"} : Error{}; }
        Error stringPiece(const Piece& p) override {
            if (Error e = count()) return e;
            return DecodedValue::stringPiece(p);
        }
        Error listElement(const Piece& p) override {
            if (Error e = count()) return e;
            return DecodedValue::listElement(p);
        }
        Error setMember(std::string_view m) override {
            if (Error e = count()) return e;
            return DecodedValue::setMember(m);
        }
        Error zsetMember(std::string_view m, double s) override {
            if (Error e = count()) return e;
            return DecodedValue::zsetMember(m, s);
        }
        Error hashField(std::string_view f, std::string_view v, int64_t x) override {
            if (Error e = count()) return e;
            return DecodedValue::hashField(f, v, x);
        }
        Error moduleBytes(std::string_view raw) override {
            if (Error e = count()) return e;
            return DecodedValue::moduleBytes(raw);
        }
    };
    auto cases = everyType();
    for (const auto& c : fieldExpiryTypes()) cases.push_back(c);
    for (const auto& c : cases) {
        // A wanted text without a space is a bare kind, as for the empty set, so no content
        // callback is due.
        if (c.want.find(' ') == std::string::npos) continue;  // nothing to refuse
        FailAt sink(2);
        Error e = decodeDumpPayload(dumpOf(c.type, c.value, 12), sink);
        // left is still 1 when the value made a single callback, as a short string does, so the
        // second call never came.
        if (sink.left > 0) continue;  // a single element: reached the end first
        // Compared for equality, so even an added prefix would fail.
        EXPECT_EQ(e.msg, "sink says stop") << c.name;
        EXPECT_EQ(sink.ends, 0) << c.name;
    }
    // Takes over begin alone and leaves the content callbacks at the ValueSink defaults, which
    // refuse and name the kind of content in the message.
    struct BeginOnly : ValueSink {
        Error begin(ValueKind, uint8_t) override { return {}; }
    } refuses;
    Error e = decodeDumpPayload(dumpOf(20, hex("0C 0C 00 00 00 02 00 81 78 02 07 01 FF")), refuses);
    EXPECT_EQ(e.msg, "the value's reader does not take a set member");
}

// Whatever a changed byte does to a value, the decode ends in its content or an error, and
// end() comes only after a complete value; a sanitizer build also shows every read stays in
// the value's bytes.
TEST(QuorelValueDecoder, ChangedBytesEndInAResultOrAnError) {
    auto cases = everyType();
    for (const auto& c : fieldExpiryTypes()) cases.push_back(c);
    // Type 21 is not in the tables, so a small stream with a deleted entry, a group and a pending
    // entry is added to expose those parts to changes too.
    StreamBuild stream;
    stream.node({{1, 1, {{"f", "v"}}}, {1, 2, {{"f", "w"}}, true}, {1, 3, {{"g", "x"}}}});
    stream.length = 2;
    stream.lastMs = 1;
    stream.lastSeq = 3;
    stream.groups = {{"g", 1, 1, 1, {{1, 1, 5, 1}}, {{"c", 5, 6, {{1, 1}}}}}};
    cases.push_back({"stream", 21, stream.value(), ""});
    size_t decoded = 0, refused = 0;
    for (const auto& c : cases) {
        // Each byte costs three decodes of the whole value, so large ones, such as the list with
        // the 9000-byte node, are left out.
        if (c.value.size() > 4096) continue;
        for (size_t at = 0; at < c.value.size(); ++at) {
            // 01 moves counts and lengths by one, 40 turns a six-bit length into the 14-bit form,
            // which takes in the next byte, and FF inverts the byte. The payload is built around
            // the changed value, so the change reaches the value's decoding.
            for (int mask : {0x01, 0x40, 0xFF}) {
                std::string changed = c.value;
                changed[at] = static_cast<char>(changed[at] ^ mask);
                DecodedValue v;
                Error e = decodeDumpPayload(dumpOf(c.type, changed, 12), v);
                EXPECT_EQ(v.ends, e ? 0 : 1) << c.name << " at " << at;
                // The conditional yields one of the two counters itself, so exactly one is raised.
                // Both must end above zero: a changed letter in "bar" still decodes, while a
                // changed length does not.
                ++(e ? refused : decoded);
            }
        }
    }
    EXPECT_GT(refused, 0u);
    EXPECT_GT(decoded, 0u);
}

// Valkey's hash with field expiry, type byte 22 of its own formats: each field's absolute time
// (-1 for none) after its value; nothing before -1 or past 2^48 - 1.
TEST(QuorelValueDecoder, ValkeyHashWithFieldExpiry) {
    // Appends one field to the builder it is given and returns it, so calls nest: the innermost
    // holds the field count and the outer ones add fields in order.
    auto field = [](Rdb r, const char* f, const char* v, uint64_t at) {
        return r.str(f).str(v).le(at, 8);
    };
    // All ones is -1 and means no expiry, so "a" is shown without a time, while "b" expires at 5.
    // Format 80 selects this layout for type byte 22.
    Decoded good =
        decode(22, field(field(Rdb{}.len(2), "a", "1", ~uint64_t{0}), "b", "2", 5).b, 80);
    EXPECT_EQ(good.err, "");
    EXPECT_EQ(good.v.text(), "hash \"a\"=\"1\" \"b\"=\"2\"@5");
    EXPECT_EQ(good.v.type, kRdbValkeyHash2);
    // The nearest values outside the range on either side: ~1 is -2 as a signed number, and 2^48
    // is one past the largest time.
    for (uint64_t at : {~uint64_t{1}, uint64_t{1} << 48}) {
        Decoded bad = decode(22, field(Rdb{}.len(1), "a", "1", at).b, 80);
        EXPECT_NE(bad.err.find("field expiry out of range"), std::string::npos) << bad.err;
    }
    // Four of the time's eight bytes are present, so the decode must stop inside the field.
    Decoded cut = decode(22, Rdb{}.len(1).str("a").str("1").le(0, 4).b, 80);
    EXPECT_NE(cut.err.find("unexpected end of input"), std::string::npos) << cut.err;
    // Redis's 22 in a Redis format, Valkey's 23 in none.
    EXPECT_EQ(decode(22, field(Rdb{}.len(1), "a", "1", 5).b, 12).err.find("field expiry"),
              std::string::npos);
    EXPECT_NE(decode(23, Rdb{}.len(0).b, 80).err.find("unknown value type 23 in format 80"),
              std::string::npos);
}
