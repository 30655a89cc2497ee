// Payloads of a newer source made restorable on an older target: footer versions, rewritten
// types, dropped field expiries; and end to end, a 7.2 or 7.4 source copied into the 7.0 test
// server by the built tool, proven by `quorel verify`.

#include "snapshot/payload_compat.h"

#include <gtest/gtest.h>

#include "support/rdb_builder.h"

#include <chrono>

#include "snapshot/dump_payload.h"
#include "support/decoded_value.h"
#include "support/eventually.h"
#include "support/proc.h"
#include "support/redis.h"
#include "support/resp_client.h"
#include "support/resp_peer.h"

namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

int footerVersion(const std::string& payload) {
    size_t at = payload.size() - kDumpFooterBytes;
    return static_cast<uint8_t>(payload[at]) | (static_cast<uint8_t>(payload[at + 1]) << 8);
}

// The content of a payload as the decoder sees it, in the canonical text form.
std::string contentOf(const std::string& payload) {
    DecodedValue v;
    Error e = decodeDumpPayload(payload, v);
    EXPECT_FALSE(e) << e.msg;
    return v.text();
}

// `SADD s x 7` as 7.4 dumps it: a packed set.
const std::string kPackedSet =
    bytesOf({0x14, 0x0C, 0x0C, 0x00, 0x00, 0x00, 0x02, 0x00, 0x81, 0x78, 0x02, 0x07, 0x01, 0xFF});
// `HSET he a 1 b 2 c 3`, b expiring at 1900000000000 and c at 1800000000000: a packed hash with
// field expiry.
const std::string kPackedHashWithTtls =
    bytesOf({0x19, 0x00, 0x50, 0x5C, 0x18, 0xA3, 0x01, 0x00, 0x00, 0x2C, 0x2C, 0x00, 0x00, 0x00,
             0x09, 0x00, 0x81, 0x63, 0x02, 0x03, 0x01, 0xF4, 0x00, 0x50, 0x5C, 0x18, 0xA3, 0x01,
             0x00, 0x00, 0x09, 0x81, 0x62, 0x02, 0x02, 0x01, 0xF4, 0x00, 0x38, 0xD3, 0x60, 0xBA,
             0x01, 0x00, 0x00, 0x09, 0x81, 0x61, 0x02, 0x01, 0x01, 0x00, 0x01, 0xFF});
// `HSET hm a 1 b 2`, b expiring at 1800000000000, as a hash table with field expiry.
const std::string kTableHashWithTtls =
    bytesOf({0x18, 0x00, 0x50, 0x5C, 0x18, 0xA3, 0x01, 0x00, 0x00, 0x02,
             0x01, 0x01, 0x62, 0xC0, 0x02, 0x00, 0x01, 0x61, 0xC0, 0x01});
// `HSET hv a 1 b 2`, b expiring at 1900000000000, as Valkey 9 dumps it: its own hash with field
// expiry (type byte 22 in its formats), each field's absolute time after its value.
const std::string kValkeyHash =
    bytesOf({0x16, 0x02, 0x01, 0x61, 0xC0, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
             0xFF, 0x01, 0x62, 0xC0, 0x02, 0x00, 0x38, 0xD3, 0x60, 0xBA, 0x01, 0x00, 0x00});
// `VADD vs VALUES 2 0.5 1 e1` as Redis 8 dumps it: a value of the module type vectorset.
const std::string kVectorSet = bytesOf(
    {0x07, 0x81, 0xBD, 0xE7, 0x2D, 0xA2, 0xBB, 0x1E, 0xB4, 0x00, 0x02, 0x02, 0x02, 0x01, 0x02,
     0x50, 0x01, 0x02, 0x00, 0x05, 0x02, 0x65, 0x31, 0x05, 0x02, 0x3F, 0x7F, 0x02, 0x09, 0x02,
     0x01, 0x02, 0x80, 0x01, 0x00, 0x00, 0x01, 0x02, 0x00, 0x02, 0x20, 0x02, 0x00, 0x02, 0x00,
     0x02, 0x10, 0x02, 0x00, 0x02, 0x81, 0x3F, 0x64, 0xF9, 0x2E, 0x3F, 0x8F, 0x1B, 0xBD, 0x00});
// A hash table whose one field, b, expires at 1800000000000.
const std::string kTableHashAllTtls = bytesOf(
    {0x18, 0x00, 0x50, 0x5C, 0x18, 0xA3, 0x01, 0x00, 0x00, 0x01, 0x01, 0x01, 0x62, 0x01, 0x32});

}  // namespace

TEST(QuorelPayloadCompat, RestoreCommandNames) {
    EXPECT_TRUE(isRestoreCommand("RESTORE"));
    EXPECT_TRUE(isRestoreCommand("restore"));
    EXPECT_TRUE(isRestoreCommand("Restore-Asking"));
    EXPECT_FALSE(isRestoreCommand("RESTOREX"));
    EXPECT_FALSE(isRestoreCommand("SET"));
}

TEST(QuorelPayloadCompat, Adapt) {
    const int64_t now = 1850000000000;  // between the two expiry times of the fixtures
    const PayloadTarget noVectors{12, false};
    struct Case {
        const char* name;
        std::string payload;
        PayloadTarget target;
        PayloadChange change;
        uint8_t type;  // of the result
        int version;   // the result's footer version
        uint64_t ttlsDropped, expired;
    } cases[] = {
        {"string for an older target",
         withDumpFooter(bytesOf({0x00, 0x01, 'x'}), 11),
         {10},
         PayloadChange::Relabelled,
         0x00,
         10,
         0,
         0},
        {"string for the same version",
         withDumpFooter(bytesOf({0x00, 0x01, 'x'}), 10),
         {10},
         PayloadChange::None,
         0x00,
         10,
         0,
         0},
        {"target version unknown",
         withDumpFooter(bytesOf({0x00, 0x01, 'x'}), 12),
         {0},
         PayloadChange::None,
         0x00,
         12,
         0,
         0},
        {"packed set",
         withDumpFooter(kPackedSet, 12),
         {10},
         PayloadChange::Reencoded,
         0x02,
         10,
         0,
         0},
        {"packed set for a target that has it",
         withDumpFooter(kPackedSet, 12),
         {11},
         PayloadChange::Relabelled,
         0x14,
         11,
         0,
         0},
        {"packed hash with field expiry",
         withDumpFooter(kPackedHashWithTtls, 12),
         {11},
         PayloadChange::Reencoded,
         0x04,
         11,
         1,
         1},
        {"hash table with an expired field",
         withDumpFooter(kTableHashWithTtls, 12),
         {10},
         PayloadChange::Reencoded,
         0x04,
         10,
         0,
         1},
        {"pre-release hash table with field expiry",
         withDumpFooter(bytesOf({0x16, 0x02, 0x81, 0x00, 0x00, 0x01, 0xBA, 0x60, 0xD3, 0x38,
                                 0x00, 0x01, 0x62, 0x01, 0x32, 0x00, 0x01, 0x61, 0x01, 0x31}),
                        12),
         {10},
         PayloadChange::Reencoded,
         0x04,
         10,
         1,
         0},
        {"a type no version has",
         withDumpFooter(bytesOf({0x1A, 0x00}), 12),
         {10},
         PayloadChange::Unknown,
         0x1A,
         12,
         0,
         0},
        // Across engines: Valkey reads Redis's formats up to 11 and its own, Redis none of
        // Valkey's; a hash with field expiry goes in the other engine's form.
        {"Redis 7.0's string for Valkey 9",
         withDumpFooter(bytesOf({0x00, 0x01, 'x'}), 10),
         {80},
         PayloadChange::None,
         0x00,
         10,
         0,
         0},
        {"Redis 7.4's packed set for Valkey 9",
         withDumpFooter(kPackedSet, 12),
         {80},
         PayloadChange::Relabelled,
         0x14,
         80,
         0,
         0},
        {"Redis's hash with field expiry for Valkey 9",
         withDumpFooter(kPackedHashWithTtls, 12),
         {80},
         PayloadChange::Reencoded,
         0x16,
         80,
         0,
         1},
        {"Valkey's string for Redis 7.0",
         withDumpFooter(bytesOf({0x00, 0x01, 'x'}), 80),
         {10},
         PayloadChange::Relabelled,
         0x00,
         10,
         0,
         0},
        {"Valkey's packed set for Redis 7.0",
         withDumpFooter(kPackedSet, 80),
         {10},
         PayloadChange::Reencoded,
         0x02,
         10,
         0,
         0},
        {"Valkey's hash with field expiry for Redis 7.4",
         withDumpFooter(kValkeyHash, 80),
         {12},
         PayloadChange::Reencoded,
         0x18,
         12,
         0,
         0},
        {"Valkey's hash with field expiry for Valkey 8",
         withDumpFooter(kValkeyHash, 80),
         {11},
         PayloadChange::Reencoded,
         0x04,
         11,
         1,
         0},
        {"Valkey 9's hash for Valkey 9",
         withDumpFooter(kValkeyHash, 80),
         {80},
         PayloadChange::None,
         0x16,
         80,
         0,
         0},
        {"a vector set for Redis 8",
         withDumpFooter(kVectorSet, 12),
         {12},
         PayloadChange::None,
         0x07,
         12,
         0,
         0},
        {"a vector set for a target without the type", withDumpFooter(kVectorSet, 12), noVectors,
         PayloadChange::Unsupported, 0x07, 12, 0, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string p = c.payload;
        auto r = adaptPayload(p, c.target, now);
        ASSERT_TRUE(r.ok()) << r.err.msg;
        EXPECT_EQ(r.value.change, c.change);
        EXPECT_EQ(static_cast<uint8_t>(p[0]), c.type);
        EXPECT_EQ(footerVersion(p), c.version);
        EXPECT_FALSE(checkDumpPayload(p));
        EXPECT_EQ(r.value.fieldTtlsDropped, c.ttlsDropped);
        EXPECT_EQ(r.value.fieldsExpired, c.expired);
        if (c.change == PayloadChange::None || c.change == PayloadChange::Unknown ||
            c.change == PayloadChange::Unsupported) {
            EXPECT_EQ(p, c.payload);
        }
    }
}

TEST(QuorelPayloadCompat, RewrittenValuesKeepTheirContent) {
    std::string set = withDumpFooter(kPackedSet, 12);
    std::string before = contentOf(set);
    ASSERT_TRUE(adaptPayload(set, {10}, 0).ok());
    EXPECT_EQ(contentOf(set), before);

    // The hash loses c (expired) and b's expiry; a keeps its value.
    std::string hash = withDumpFooter(kPackedHashWithTtls, 12);
    ASSERT_TRUE(adaptPayload(hash, {10}, 1850000000000).ok());
    DecodedValue v;
    ASSERT_FALSE(decodeDumpPayload(hash, v));
    ASSERT_EQ(v.hash.size(), 2u);
    for (const auto& f : v.hash) {
        EXPECT_EQ(f.expireMs, -1) << f.field;
        EXPECT_TRUE(f.field == "a" || f.field == "b") << f.field;
    }
}

TEST(QuorelPayloadCompat, NothingLeftOrBroken) {
    std::string hash = withDumpFooter(kTableHashAllTtls, 12);
    auto gone = adaptPayload(hash, {10}, 2000000000000);
    ASSERT_TRUE(gone.ok());
    EXPECT_EQ(gone.value.change, PayloadChange::Expired);
    EXPECT_EQ(gone.value.fieldsExpired, 1u);

    std::string broken = withDumpFooter(kPackedSet, 12);
    broken[3] ^= 1;  // the checksum no longer matches
    EXPECT_FALSE(adaptPayload(broken, {10}, 0).ok());
    std::string cut = withDumpFooter(kPackedSet, 12).substr(0, 8);
    EXPECT_FALSE(adaptPayload(cut, {10}, 0).ok());
}

// A newer source into the 7.0 test server: every kind of value, the packed set and the third
// stream form among them, survives the copy, in the snapshot and in the command stream.
class QuorelPayloadCompatEndToEnd : public ::testing::TestWithParam<const char*> {};

TEST_P(QuorelPayloadCompatEndToEnd, NewerSourceIntoOlderTarget) {
    std::string binary = newerRedisServer(GetParam());
    if (binary.empty()) GTEST_SKIP() << "no redis-server " << GetParam() << " built";
    std::string why;
    auto source =
        RedisServer::start({.cluster = false, .password = {}, .extra = {}, .binary = binary}, &why);
    ASSERT_TRUE(source) << why;
    auto target = RedisServer::start({}, &why);
    ASSERT_TRUE(target) << why;

    RespClient src(source->addr());
    std::vector<Args> cmds = {
        {"SET", "str", "hello"},
        {"SET", "ttl", "v", "PX", "3600000"},
        {"RPUSH", "list", "a", "b", "c"},
        {"SADD", "packedset", "x", "y", "7"},
        {"SADD", "intset", "1", "2", "3"},
        {"ZADD", "zset", "1", "a", "2.5", "b"},
        {"HSET", "hash", "f", "v", "g", "w"},
        {"XADD", "stream", "1-1", "f", "v"},
        {"XADD", "stream", "2-1", "f", "w"},
        {"XGROUP", "CREATE", "stream", "g1", "0"},
        {"XREADGROUP", "GROUP", "g1", "c1", "COUNT", "1", "STREAMS", "stream", ">"},
    };
    for (const auto& c : cmds) ASSERT_FALSE(src.call(c).isError()) << c[0];
    Args big{"SADD", "bigset"};
    for (int i = 0; i < 300; ++i) big.push_back("member-" + std::to_string(i));
    ASSERT_FALSE(src.call(big).isError());

    TempDir dir;
    BackgroundProcess tool(
        {QUOREL_BIN, "sync", "--from=" + source->addr(), "--target=" + target->addr()}, dir.path());
    ASSERT_TRUE(tool.waitFor("sync rdb done", 1, 60s)) << tool.log();

    // A RESTORE in the command stream carries the source's version too.
    Reply dump = src.call({"DUMP", "packedset"});
    ASSERT_EQ(dump.type, Reply::Type::Bulk);
    ASSERT_FALSE(src.call({"RESTORE", "restored", "0", dump.str}).isError());
    ASSERT_FALSE(src.call({"SADD", "later", "p", "q"}).isError());
    RespClient dst(target->addr());
    ASSERT_TRUE(eventually(
        [&] {
            return dst.call({"EXISTS", "later"}).integer == 1;
        },
        10s))
        << tool.log();

    ProcResult verify =
        runProcess({QUOREL_BIN, "verify", "--from=" + source->addr(), "--target=" + target->addr()},
                   "", {}, 60);
    EXPECT_EQ(verify.status, 0) << verify.err << tool.log();
    EXPECT_NE(tool.log().find(" 0 failed"), std::string::npos) << tool.log();
    EXPECT_EQ(tool.log().find("not restoring"), std::string::npos) << tool.log();
}

INSTANTIATE_TEST_SUITE_P(Releases, QuorelPayloadCompatEndToEnd, ::testing::Values("7.2", "7.4"));

// Hash fields with expiry from a 7.4 source: the 7.0 target keeps the fields, not the expiry,
// and the tool counts and says so.
TEST(QuorelPayloadCompatFieldExpiry, CopiedWithoutExpiryAndCounted) {
    std::string binary = newerRedisServer("7.4");
    if (binary.empty()) GTEST_SKIP() << "no redis-server 7.4 built";
    std::string why;
    auto source =
        RedisServer::start({.cluster = false, .password = {}, .extra = {}, .binary = binary}, &why);
    ASSERT_TRUE(source) << why;
    auto target = RedisServer::start({}, &why);
    ASSERT_TRUE(target) << why;
    RespClient src(source->addr());
    ASSERT_FALSE(src.call({"HSET", "h", "keep", "1", "ttl", "2"}).isError());
    ASSERT_FALSE(src.call({"HPEXPIRE", "h", "3600000", "FIELDS", "1", "ttl"}).isError());

    TempDir dir;
    BackgroundProcess tool(
        {QUOREL_BIN, "sync", "--from=" + source->addr(), "--target=" + target->addr()}, dir.path());
    ASSERT_TRUE(tool.waitFor("sync rdb done", 1, 60s)) << tool.log();
    RespClient dst(target->addr());
    Reply all = dst.call({"HGETALL", "h"});
    EXPECT_EQ(all.elements.size(), 4u);
    EXPECT_EQ(dst.call({"HGET", "h", "ttl"}).str, "2");
    EXPECT_NE(tool.log().find("difference declared: key \"h\" keeps 1 hash field without expiry"),
              std::string::npos)
        << tool.log();

    // verify sees the lost expiry for what it is.
    ProcResult verify =
        runProcess({QUOREL_BIN, "verify", "--from=" + source->addr(), "--target=" + target->addr()},
                   "", {}, 60);
    EXPECT_EQ(verify.status, 1) << verify.err;
    EXPECT_NE(verify.err.find("expires at"), std::string::npos) << verify.err;
}
