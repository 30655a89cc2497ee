/*
 * Feeds hand-made blobs of four packed encodings to their decoders and compares what comes out as
 * text or numbers. Listpacks and ziplists are read through a cursor that walk() drains into a
 * Walk; intsets and zipmaps are read through a callback that the tests wrap in a lambda. Each
 * encoding is tried with valid blobs and with corrupt ones, where a fragment of the error message
 * shows which check fired.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "snapshot/encodings.h"
#include "support/rdb_builder.h"

namespace {

// Every element as text, or the first error.
struct Walk {
    // Integers and strings both land here as text, so 42 stored as a number and "42" stored as a
    // string look alike. After an error the items read before it remain.
    std::vector<std::string> items;
    std::string err;
};

// Drains the cursor to its end, which matters for the checks that need the whole blob: a header
// count of 3 over two elements shows only when no third one turns up.
Walk walk(PackedCursor&& c) {
    Walk w;
    PackedItem it;
    // got starts as true so that the first call is made; the cursor clears it when nothing is
    // left.
    for (bool got = true; got;) {
        if (Error e = c.next(it, got)) {
            w.err = e.msg;
            return w;
        }
        // The text is copied into the list because the next call reuses the same item.
        if (got) w.items.emplace_back(it.text());
    }
    return w;
}

Walk listpack(const std::string& blob) {
    return walk(ListpackCursor(blob));
}

Walk ziplist(const std::string& blob) {
    return walk(ZiplistCursor(blob));
}

using Items = std::vector<std::string>;

}  // namespace

// The hash example reads as follows: 12 00 00 00 is the total of 18 bytes, 04 00 the count, 81 66
// a one-byte string "f", 02 the back-length of that two-byte entry, 2A the number 42 in a single
// byte, and FF the end. In the 200-byte string the entry is 202 bytes, or 1 * 128 + 74, giving the
// back-length 01 CA. A count of 65535 means unknown, so it is not compared with the elements
// found.
TEST(QuorelEncodingsListpack, WorkedExamples) {
    struct Case {
        const char* name;
        std::string blob;
        Items want;
    } cases[] = {
        {"hash",
         hex("12 00 00 00 04 00 81 66 02 81 76 02 81 6E 02 2A 01 FF"),
         {"f", "v", "n", "42"}},
        {"13-bit ints",
         hex("15 00 00 00 05 00 81 61 02 81 62 02 7B 01 DF FB 02 C3 E8 02 FF"),
         {"a", "b", "123", "-5", "1000"}},
        {"wide ints",
         hex("23 00 00 00 04 00 C1 2C 02 F2 90 EE FE 04 F4 00 5E D0 B2 00 00 00 00 09"
             "F4 FF FF FF FF FF FF FF 7F 09 FF"),
         {"300", "-70000", "3000000000", "9223372036854775807"}},
        {"12-bit strings, two-byte back-length",
         hex("3A 01 00 00 02 00 E0 64 <100x41> 66 E0 C8 <200x42> 01 CA FF"),
         {std::string(100, 'A'), std::string(200, 'B')}},
        {"32-bit string",
         hex("96 13 00 00 01 00 F0 88 13 00 00 <5000x43> 27 8D FF"),
         {std::string(5000, 'C')}},
        {"empty", hex("07 00 00 00 00 00 FF"), {}},
        {"unknown count", Listpack{}.str("x").num(7).build(65535), {"x", "7"}},
    };
    for (const auto& c : cases) {
        Walk w = listpack(c.blob);
        EXPECT_EQ(w.err, "") << c.name;
        EXPECT_EQ(w.items, c.want) << c.name;
    }
}

// The 13-bit form keeps its high bits in the first byte, while F1 to F4 store theirs low byte
// first. F2 90 EE FE is therefore FEEE90, or 16707216, and less 2^24 that is -70000.
TEST(QuorelEncodingsListpack, IntegerFormsAndTheirSigns) {
    struct Case {
        std::string entry;  // encoding and data, without back-length
        const char* want;
    } cases[] = {
        {hex("00"), "0"},
        {hex("7F"), "127"},
        {hex("C0 80"), "128"},
        {hex("CF FF"), "4095"},
        {hex("D0 00"), "-4096"},  // bit 12 is the sign
        {hex("DF FF"), "-1"},
        {hex("F1 00 80"), "-32768"},
        {hex("F1 FF 7F"), "32767"},
        {hex("F2 FF FF 7F"), "8388607"},
        {hex("F2 00 00 80"), "-8388608"},  // bit 23 is the sign
        {hex("F2 90 EE FE"), "-70000"},
        {hex("F3 00 00 00 80"), "-2147483648"},
        {hex("F4 00 00 00 00 00 00 00 80"), "-9223372036854775808"},
        {hex("81 35"), "5"},  // digits stored as a string stay a string, same text
    };
    for (const auto& c : cases) {
        Walk w = listpack(Listpack{}.rawEntry(c.entry).build());
        EXPECT_EQ(w.err, "") << c.want;
        EXPECT_EQ(w.items, Items{c.want});
    }
    // Several of these lie one step outside a form's range: 128 is past the 7-bit form, -4097
    // below the 13-bit one and -8388609 below the 24-bit one.
    for (int64_t v : {int64_t{0}, int64_t{-1}, int64_t{127}, int64_t{128}, int64_t{-4097},
                      int64_t{40000}, int64_t{-8388609}, int64_t{1} << 40, INT64_MIN}) {
        Walk w = listpack(Listpack{}.num(v).build());
        EXPECT_EQ(w.items, Items{std::to_string(v)}) << w.err;
    }
}

// The back-length takes one more byte at 128, 16383 and 2097151 bytes of entry, not at the
// powers of two.
TEST(QuorelEncodingsListpack, BackLengthThresholds) {
    // The header is F0 and a four-byte length, hence the 5. The entry length that a back-length
    // records leaves out the back-length itself.
    auto entry32 = [](size_t entryLen, std::string backlen) {
        size_t data = entryLen - 5;
        return Rdb{}.u8(0xF0).le(data, 4).raw(std::string(data, 'q')).raw(backlen).b;
    };
    // The total counts the 6 header bytes, the body and the end marker; the element count is fixed
    // at 1.
    auto blob = [](const std::string& body) {
        return Rdb{}.le(6 + body.size() + 1, 4).le(1, 2).raw(body).u8(0xFF).b;
    };
    // 16382 is 127 * 128 + 126, written 7F FE, the high bit marking that another byte stands to
    // the left. One more byte of entry would give 7F FF, but the form becomes 00 FF FF.
    struct Case {
        size_t entryLen;
        std::string backlen;
    } good[] = {
        {16382, hex("7F FE")},
        {16383, hex("00 FF FF")},
        {2097150, hex("7F FF FE")},
        {2097151, hex("00 FF FF FF")},
    };
    for (const auto& c : good) {
        Walk w = listpack(blob(entry32(c.entryLen, c.backlen)));
        EXPECT_EQ(w.err, "") << c.entryLen;
        // An assertion, because the next line indexes the first item.
        ASSERT_EQ(w.items.size(), 1u) << c.entryLen;
        EXPECT_EQ(w.items[0].size(), c.entryLen - 5);
    }
    // 16383 fits in two 7-bit bytes, but the writer uses three.
    EXPECT_NE(listpack(blob(entry32(16383, hex("7F FF")))).err, "");
    // With the two-byte header this entry is 127 bytes long, the last length with a one-byte
    // back-length; the entry below reaches 128 and needs 01 80.
    EXPECT_EQ(listpack(blob(Rdb{}.u8(0xE0).u8(125).raw(std::string(125, 'x')).u8(127).b)).err, "");
    EXPECT_EQ(
        listpack(blob(Rdb{}.u8(0xE0).u8(126).raw(std::string(126, 'x')).raw(hex("01 80")).b)).err,
        "");
}

TEST(QuorelEncodingsListpack, CorruptBlobsFail) {
    std::string good = Listpack{}.str("abc").num(1000).build();
    std::string badTotal = good;
    badTotal[0] = static_cast<char>(badTotal[0] + 1);
    std::string noEnd = good;
    noEnd.back() = 0;
    std::string badBacklen = good;
    // The first entry starts at byte 6 and takes 4 bytes, 83 and "abc", so byte 10 is its
    // back-length, 4 when intact.
    badBacklen[6 + 4] = 9;
    // In the 4 GiB case the length FFFFFFFF plus the 5 header bytes would wrap to 4 in 32 bits and
    // seem to fit, so the bounds check must not wrap.
    struct Case {
        const char* name;
        std::string blob;
        const char* want;
    } cases[] = {
        {"too short", hex("06 00 00 00 00 00"), "blob of 6 bytes"},
        {"total", badTotal, "header size"},
        {"end marker", noEnd, "no end marker"},
        {"encoding F5", Listpack{}.rawEntry(hex("F5")).build(), "invalid entry encoding 245"},
        {"header cut", hex("08 00 00 00 01 00 F0 FF"), "entry header past the end"},
        {"4 GiB string", hex("0E 00 00 00 01 00 F0 FF FF FF FF 61 62 FF"), "entry past the end"},
        {"12-bit length past the end", hex("0B 00 00 00 01 00 E0 10 61 62 FF"),
         "entry past the end"},
        {"back-length", badBacklen, "back-length does not match"},
        {"count", Listpack{}.str("a").str("b").build(3), "header counts 3 elements, found 2"},
        {"end marker inside", hex("0A 00 00 00 00 00 FF 00 00 FF"), "end marker inside"},
    };
    for (const auto& c : cases)
        EXPECT_NE(listpack(c.blob).err.find(c.want), std::string::npos)
            << c.name << ": " << listpack(c.blob).err;
    // A truncated blob has to fail at any length, as the total in its header no longer agrees with
    // its size.
    for (size_t n = 0; n < good.size(); ++n)
        EXPECT_NE(listpack(good.substr(0, n)).err, "") << "prefix of " << n;
}

// A ziplist entry starts with the length of the entry before it: one byte, or FE and four bytes.
// The 300-byte string takes 303 bytes with its header, so the next entry starts FE 2F 01 00 00.
// The kept five-byte form uses FE for a small length too and must be read alike. Small numbers sit
// in the encoding byte itself, one too high: F8 is 7, F1 is 0 and FD is 12.
TEST(QuorelEncodingsZiplist, WorkedExamplesAndEveryForm) {
    struct Case {
        const char* name;
        std::string blob;
        Items want;
    } cases[] = {
        {"ints",
         hex("26 00 00 00 1B 00 00 00 06 00 00 01 61 03 F8 02 FE FB 03 C0 E8 03 04 F0 A0 86 01"
             "05 E0 00 5E D0 B2 00 00 00 00 FF"),
         {"a", "7", "-5", "1000", "100000", "3000000000"}},
        {"zset",
         hex("19 00 00 00 16 00 00 00 04 00 00 03 6F 6E 65 05 F2 02 03 74 77 6F 05 F3 FF"),
         {"one", "1", "two", "2"}},
        {"five-byte previous length",
         hex("41 01 00 00 39 01 00 00 02 00 00 41 2C <300x78> FE 2F 01 00 00 01 79 FF"),
         {std::string(300, 'x'), "y"}},
        {"old writer forms",
         Ziplist{}.rawEntry(hex("C0 01 00")).rawEntry(hex("D0 A0 86 01 00")).build(),
         {"1", "100000"}},
        {"kept five-byte form",
         Ziplist{}.str("a").rawEntry(hex("01 62"), true).build(),
         {"a", "b"}},
        {"immediates", Ziplist{}.rawEntry(hex("F1")).rawEntry(hex("FD")).build(), {"0", "12"}},
        {"int24 sign", Ziplist{}.rawEntry(hex("F0 00 00 80")).build(), {"-8388608"}},
        {"32-bit string",
         Ziplist{}.str(std::string(20000, 's')).build(),
         {std::string(20000, 's')}},
        {"unknown count", Ziplist{}.str("a").build(65535), {"a"}},
        {"empty", Ziplist{}.build(), {}},
    };
    for (const auto& c : cases) {
        Walk w = ziplist(c.blob);
        EXPECT_EQ(w.err, "") << c.name;
        EXPECT_EQ(w.items, c.want) << c.name;
    }
}

TEST(QuorelEncodingsZiplist, CorruptBlobsFail) {
    std::string good = Ziplist{}.str("abc").num(1000).build();
    // Changes one byte in a copy of the valid blob, so each case built with it has a single fault.
    // The first entry spans bytes 10 to 14; the second starts at 15 with the previous length, 5,
    // and 15 is also the correct tail offset held at byte 4.
    auto patched = [&](size_t at, uint8_t v) {
        std::string b = good;
        b[at] = static_cast<char>(v);
        return b;
    };
    struct Case {
        const char* name;
        std::string blob;
        const char* want;
    } cases[] = {
        {"too short", hex("0A 00 00 00 0A 00 00 00 00 00"), "blob of 10 bytes"},
        {"total", patched(0, 99), "header size"},
        {"tail past the end", patched(4, 200), "tail offset past the end"},
        {"tail not the last entry", patched(4, 10), "tail offset is not the last entry"},
        {"previous length", patched(15, 7), "previous-entry length 7"},
        {"encoding C1", Ziplist{}.rawEntry(hex("C1 00 00")).build(), "invalid entry encoding 193"},
        {"14-bit length past the end", Ziplist{}.rawEntry(hex("7F FF 61")).build(),
         "entry past the end"},
        {"32-bit length past the end", Ziplist{}.rawEntry(hex("80 FF FF FF FF 61")).build(),
         "entry past the end"},
        {"int past the end", hex("0D 00 00 00 0A 00 00 00 01 00 00 E0 FF"), "entry past the end"},
        {"count", Ziplist{}.str("a").build(2), "header counts 2 elements, found 1"},
    };
    for (const auto& c : cases)
        EXPECT_NE(ziplist(c.blob).err.find(c.want), std::string::npos)
            << c.name << ": " << ziplist(c.blob).err;
    for (size_t n = 0; n < good.size(); ++n)
        EXPECT_NE(ziplist(good.substr(0, n)).err, "") << "prefix of " << n;
}

TEST(QuorelEncodingsIntset, MembersAndCorruptBlobs) {
    // The callback returns an empty Error to go on to the next member. Members seen before a
    // failure are still returned, with the message going to err if one is given.
    auto members = [](const std::string& blob, std::string* err = nullptr) {
        std::vector<int64_t> out;
        Error e = decodeIntset(blob, [&](int64_t v) {
            out.push_back(v);
            return Error{};
        });
        if (err) *err = e.msg;
        return out;
    };
    // Width 2 and count 3, each in four bytes, then the members low byte first: FD FF is -3.
    EXPECT_EQ(members(hex("02 00 00 00 03 00 00 00 FD FF 01 00 02 00")),
              (std::vector<int64_t>{-3, 1, 2}));
    EXPECT_EQ(
        members(hex("04 00 00 00 04 00 00 00 A0 86 01 00 40 0D 03 00 E0 93 04 00 80 1A 06 00")),
        (std::vector<int64_t>{100000, 200000, 300000, 400000}));
    // The order is that of signed numbers, so INT64_MIN comes first.
    EXPECT_EQ(members(intset(8, {INT64_MIN, 0, INT64_MAX})),
              (std::vector<int64_t>{INT64_MIN, 0, INT64_MAX}));
    // Members must rise strictly, so a duplicate counts as out of order. The oversized count
    // claims 34359738360 bytes of members where the blob has room for one of 8.
    struct Case {
        const char* name;
        std::string blob;
        const char* want;
    } cases[] = {
        {"too short", hex("02 00 00 00 00 00 00"), "blob of 7 bytes"},
        {"width", intset(3, {1}), "element width 3"},
        {"count beyond the bytes", hex("08 00 00 00 FF FF FF FF 01 00 00 00 00 00 00 00"),
         "4294967295 elements of 8 bytes"},
        {"empty", intset(2, {}), "no elements"},
        {"unsorted", intset(2, {2, 1}), "out of order"},
        {"duplicate", intset(4, {5, 5}), "out of order"},
    };
    for (const auto& c : cases) {
        std::string err;
        members(c.blob, &err);
        EXPECT_NE(err.find(c.want), std::string::npos) << c.name << ": " << err;
    }
}

TEST(QuorelEncodingsZipmap, PairsAndCorruptBlobs) {
    // Joins each field and value with "=", copying both views into a string of its own.
    auto pairs = [](const std::string& blob, std::string* err = nullptr) {
        Items out;
        Error e = decodeZipmap(blob, [&](std::string_view f, std::string_view v) {
            out.push_back(std::string(f) + "=" + std::string(v));
            return Error{};
        });
        if (err) *err = e.msg;
        return out;
    };
    // A value has a free-byte count between its length and its text. The second value, 02 02 76 32
    // 7A 7A, is "v2" followed by two unused bytes, which must be skipped to reach the end marker.
    EXPECT_EQ(pairs(hex("02 02 66 31 02 00 76 31 02 66 32 02 02 76 32 7A 7A FF")),
              (Items{"f1=v1", "f2=v2"}));
    EXPECT_EQ(pairs(zipmap({{"a", "1"}, {"b", ""}}, 0, 254)),
              (Items{"a=1", "b="}));  // unknown count
    // 300 does not fit in a one-byte length, so this key needs the five-byte form that starts with
    // FE.
    std::string longKey(300, 'k');
    EXPECT_EQ(pairs(zipmap({{longKey, "v"}}, 3)), (Items{longKey + "=v"}));
    // An empty zipmap is refused, as an empty intset is, whereas an empty listpack or ziplist is
    // valid. In the last case the value itself fits, but its 9 free bytes run past the end.
    struct Case {
        const char* name;
        std::string blob;
        const char* want;
    } cases[] = {
        {"no end marker", hex("01 01 61 01 00 62"), "no end marker"},
        {"empty", hex("00 FF"), "no entries"},
        {"count", zipmap({{"a", "1"}}, 0, 3), "header counts 3 elements, found 1"},
        {"key past the end", hex("01 09 61 FF"), "entry past the end"},
        {"five-byte length past the end", hex("01 FE 00 01 FF"), "length past the end"},
        {"field without a value", hex("01 01 61 FF"), "field without a value"},
        {"free bytes past the end", hex("01 01 61 01 09 62 FF"), "entry past the end"},
    };
    for (const auto& c : cases) {
        std::string err;
        pairs(c.blob, &err);
        EXPECT_NE(err.find(c.want), std::string::npos) << c.name << ": " << err;
    }
}
