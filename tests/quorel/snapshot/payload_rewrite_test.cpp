// Values rewritten in another format's type keep their content: a hash with field expiry in
// each engine's form, and without expiry for a format that has none; a module value named by
// its type.

#include "snapshot/payload_rewrite.h"

#include <gtest/gtest.h>

#include "support/rdb_builder.h"

#include "snapshot/dump_payload.h"
#include "support/decoded_value.h"

namespace {

DecodedValue decoded(const std::string& payload) {
    DecodedValue v;
    Error e = decodeDumpPayload(payload, v);
    EXPECT_FALSE(e) << e.msg;
    return v;
}

// Fields a (none), b (1900000000000), c (1800000000000) in Valkey 9's own form.
const std::string kValkeyHash =
    bytesOf({0x16, 0x03, 0x01, 0x61, 0xC0, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
             0xFF, 0x01, 0x62, 0xC0, 0x02, 0x00, 0x38, 0xD3, 0x60, 0xBA, 0x01, 0x00, 0x00,
             0x01, 0x63, 0xC0, 0x03, 0x00, 0x50, 0x5C, 0x18, 0xA3, 0x01, 0x00, 0x00});
// The same hash as Redis 7.4 dumps a packed one.
const std::string kRedisPackedHash =
    bytesOf({0x19, 0x00, 0x50, 0x5C, 0x18, 0xA3, 0x01, 0x00, 0x00, 0x2C, 0x2C, 0x00, 0x00, 0x00,
             0x09, 0x00, 0x81, 0x63, 0x02, 0x03, 0x01, 0xF4, 0x00, 0x50, 0x5C, 0x18, 0xA3, 0x01,
             0x00, 0x00, 0x09, 0x81, 0x62, 0x02, 0x02, 0x01, 0xF4, 0x00, 0x38, 0xD3, 0x60, 0xBA,
             0x01, 0x00, 0x00, 0x09, 0x81, 0x61, 0x02, 0x01, 0x01, 0x00, 0x01, 0xFF});

}  // namespace

TEST(QuorelPayloadRewrite, HashWithFieldExpiryInEveryForm) {
    struct Case {
        const char* name;
        std::string payload;
        int target;
        uint8_t type;
        bool keepsExpiry;
    } cases[] = {
        {"Valkey's for Redis 7.4", withDumpFooter(kValkeyHash, 80), 12, 0x18, true},
        {"Valkey's for Valkey 8", withDumpFooter(kValkeyHash, 80), 11, 0x04, false},
        {"Redis's for Valkey 9", withDumpFooter(kRedisPackedHash, 12), 80, 0x16, true},
        {"Redis's for Redis 7.0", withDumpFooter(kRedisPackedHash, 12), 10, 0x04, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = hashForFormat(c.payload, c.target, 0);
        ASSERT_TRUE(r.ok()) << r.err.msg;
        EXPECT_EQ(static_cast<uint8_t>(r.value.value[0]), c.type);
        EXPECT_EQ(r.value.fields, 3u);
        EXPECT_EQ(r.value.expired, 0u);
        EXPECT_EQ(r.value.ttlsDropped, c.keepsExpiry ? 0u : 2u);
        DecodedValue want = decoded(c.payload);
        if (!c.keepsExpiry)
            for (auto& f : want.hash) f.expireMs = -1;
        DecodedValue got = decoded(withDumpFooter(r.value.value, c.target));
        EXPECT_EQ(got.text(), want.text());
    }
}

// Fields whose time has passed are left out; with none left that has an expiry, a plain hash.
TEST(QuorelPayloadRewrite, ExpiredFieldsLeftOut) {
    auto r = hashForFormat(withDumpFooter(kValkeyHash, 80), 12, 1850000000000);
    ASSERT_TRUE(r.ok()) << r.err.msg;
    EXPECT_EQ(r.value.fields, 2u);
    EXPECT_EQ(r.value.expired, 1u);
    DecodedValue v = decoded(withDumpFooter(r.value.value, 12));
    ASSERT_EQ(v.hash.size(), 2u);
    for (const auto& f : v.hash) EXPECT_NE(f.field, "c");

    auto late = hashForFormat(withDumpFooter(kValkeyHash, 80), 80, 1950000000000);
    ASSERT_TRUE(late.ok()) << late.err.msg;
    EXPECT_EQ(late.value.fields, 1u);
    EXPECT_EQ(static_cast<uint8_t>(late.value.value[0]), 0x04);
    EXPECT_EQ(late.value.ttlsDropped, 0u);

    std::string broken = withDumpFooter(kValkeyHash, 80);
    broken[4] ^= 1;
    EXPECT_FALSE(hashForFormat(broken, 12, 0).ok());
}

TEST(QuorelPayloadRewrite, ModuleTypeAndPlainSet) {
    // The module ID of vectorset, encoding version 0, then an end opcode.
    std::string vectors = withDumpFooter(
        bytesOf({0x07, 0x81, 0xBD, 0xE7, 0x2D, 0xA2, 0xBB, 0x1E, 0xB4, 0x00, 0x00}), 12);
    EXPECT_EQ(moduleTypeOf(vectors), "vectorset");
    EXPECT_EQ(moduleTypeOf(withDumpFooter(bytesOf({0x00, 0x01, 'x'}), 12)), "");

    std::string packed = withDumpFooter(bytesOf({0x14, 0x0C, 0x0C, 0x00, 0x00, 0x00, 0x02, 0x00,
                                                 0x81, 0x78, 0x02, 0x07, 0x01, 0xFF}),
                                        80);
    auto plain = setAsPlainSet(packed);
    ASSERT_TRUE(plain.ok()) << plain.err.msg;
    EXPECT_EQ(static_cast<uint8_t>(plain.value[0]), 0x02);
    EXPECT_EQ(decoded(withDumpFooter(plain.value, 10)).text(), decoded(packed).text());
}
