/*
 * Puts together DUMP payloads byte by byte and runs them through the footer writer, the footer
 * check, the full decoder and the reader for plain strings. A payload is a type byte, the value,
 * then a two-byte version and an eight-byte checksum. An Error that converts to false means
 * success, so EXPECT_FALSE on a check marks an accepted payload.
 */
#include <gtest/gtest.h>

#include <string>

#include "snapshot/dump_payload.h"
#include "support/decoded_value.h"
#include "support/rdb_builder.h"

TEST(QuorelDumpPayload, FooterForAnyVersion) {
    // DUMP of SET mykey 10 on a 7.0 server.
    std::string p = hex("00 C0 0A");
    appendDumpFooter(p, 10);
    // 0A 00 is version 10, low byte first; the eight bytes after it are the checksum, which covers
    // the version too.
    EXPECT_EQ(p, hex("00 C0 0A 0A 00 6E 9F 57 45 0E AE 63 BB"));
    for (int version : {1, 9, 11, 12}) {
        std::string q = hex("00 C0 0A");
        appendDumpFooter(q, version);
        EXPECT_EQ(q, dumpOf(0, hex("C0 0A"), version));
        int got = 0;
        EXPECT_FALSE(checkDumpPayload(q, &got));
        EXPECT_EQ(got, version);
    }
}

TEST(QuorelDumpPayload, BadPayloadsAreRefused) {
    std::string good = dumpOf(0, Rdb{}.str("bar").b, 12);
    std::string badSum = good;
    badSum.back() ^= 1;
    std::string badValue = good;
    // Byte 0 is the type and byte 1 the length, so this turns the b of bar into c. The string
    // still parses; only the checksum can tell.
    badValue[2] ^= 1;
    // The cut-short value and the one with surplus bytes get a footer computed over those very
    // bytes, so the checksum matches and the value decoder itself has to object.
    struct Case {
        const char* name;
        std::string payload;
        const char* want;
    } cases[] = {
        {"version 13", dumpOf(0, Rdb{}.str("bar").b, 13),
         "format version 13, which this tool does not read"},
        {"checksum", badSum, "checksum mismatch"},
        {"value bytes", badValue, "checksum mismatch"},
        {"too short", hex("00 0A 00 01 02 03 04 05 06 07 08"), "too short"},
        {"empty", "", "too short"},
        {"bytes after the value", dumpOf(0, Rdb{}.str("bar").raw("xy").b),
         "2 bytes after the value"},
        {"value cut short", dumpOf(0, Rdb{}.len(5).raw("abc").b), "unexpected end of input"},
    };
    for (const auto& c : cases) {
        DecodedValue v;
        Error e = decodeDumpPayload(c.payload, v);
        EXPECT_NE(e.msg.find(c.want), std::string::npos) << c.name << ": " << e.msg;
    }
    DecodedValue v;
    ASSERT_FALSE(decodeDumpPayload(good, v));
    EXPECT_EQ(v.text(), "string \"bar\"");
}

TEST(QuorelDumpPayload, PlainStringInEveryForm) {
    // 3000 pieces of 4 bytes make 12000, so a limit of 12000 reads the compressed string and 11999
    // gives TooLong.
    std::string big;
    for (int i = 0; i < 3000; ++i) big += "abc" + std::to_string(i % 7);
    std::string list = Listpack{}.str("a").build();
    using P = PlainString;
    struct Case {
        const char* name;
        std::string payload;
        uint64_t maxBytes;
        PlainString form;
        std::string want;
    } cases[] = {
        {"8-bit integer", dumpOf(0, Rdb{}.strInt(-7).b), 100, P::Read, "-7"},
        {"32-bit integer", dumpOf(0, Rdb{}.strInt(2000000000).b), 100, P::Read, "2000000000"},
        {"short", dumpOf(0, Rdb{}.str("bar").b), 3, P::Read, "bar"},
        {"empty", dumpOf(0, Rdb{}.str("").b), 0, P::Read, ""},
        {"compressed", dumpOf(0, Rdb{}.strLzf(big).b), big.size(), P::Read, big},
        {"newer footer", dumpOf(0, Rdb{}.str("bar").b, 12), 100, P::Read, "bar"},
        // Judged by the length its header gives, never decompressed.
        {"longer than the limit", dumpOf(0, Rdb{}.str("bars").b), 3, P::TooLong, ""},
        {"compressed, longer", dumpOf(0, Rdb{}.strLzf(big).b), big.size() - 1, P::TooLong, ""},
        {"a list", dumpOf(18, Rdb{}.len(1).len(2).str(list).b), 100, P::Not, ""},
        {"too short for a payload", "", 100, P::Not, ""},
    };
    for (const auto& c : cases) {
        std::string out;
        // A payload that holds no string is still an ok result, of form Not; out stays empty
        // unless the form is Read.
        auto got = dumpedString(c.payload, out, c.maxBytes);
        ASSERT_TRUE(got.ok()) << c.name << ": " << got.err.msg;
        EXPECT_EQ(got.value, c.form) << c.name;
        EXPECT_EQ(out, c.want) << c.name;
    }
    // Once the type byte says string, a malformed value is an error, not the form Not.
    std::string out;
    EXPECT_NE(dumpedString(dumpOf(0, Rdb{}.str("bar").raw("xy").b), out)
                  .err.msg.find("2 bytes after the value"),
              std::string::npos);
    EXPECT_FALSE(dumpedString(dumpOf(0, Rdb{}.len(5).raw("abc").b), out).ok());
}
