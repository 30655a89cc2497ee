#include "cli/options.h"

#include <gtest/gtest.h>

namespace {

std::vector<std::string> withEnds(std::vector<std::string> words) {
    words.insert(words.begin(), {"--from=127.0.0.1:7000", "--target=127.0.0.1:6379"});
    return words;
}

}  // namespace

// What the manager hands on: options in any order, flags bare, values as typed.
TEST(QuorelOptions, EveryWordTheManagerSends) {
    auto r = parseSyncArgs({
        "--httpport=16001",
        "--target=10.0.0.9:6379",
        "--psync",
        "--pidfile=logs/p.0-5460",
        "--logfile=logs/l.0-5460",
        "--from=10.0.0.2:7001",
        "--password=s3cret",
        "--auth=t%x",
        "--sockfile=logs/s.0-5460",
        "--filesize=64mb",
        "--filterdb=3",
        "--targetdb=*",
        "--filterkey=user:|order:",
        "--filterslots=0|16383|65535",
        "--rewrite",
        "--ncpu=+8",
        "--parallel=4",
        "--fromencodepassword=x",
        "--targetencodepassword=y",
        "--fromauthtype=auth",
        "--targetauthtype=auth",
        "--fromversion=10",
        "--toversion=10",
        "--bigkeysize=1024",
        "--replacehashtag",
        "--pacluster",
        "str2",
        "2",
    });
    ASSERT_TRUE(r.ok()) << r.err.msg;
    const SyncOptions& o = r.value;
    EXPECT_EQ(o.from, "10.0.0.2:7001");
    EXPECT_EQ(o.target, "10.0.0.9:6379");
    EXPECT_EQ(o.password, "s3cret");
    EXPECT_EQ(o.auth, "t%x");
    EXPECT_EQ(o.httpPort, 16001);
    EXPECT_EQ(o.pidfile, "logs/p.0-5460");
    EXPECT_EQ(o.sockfile, "logs/s.0-5460");
    EXPECT_EQ(o.filesize, 64u << 20);
    EXPECT_EQ(o.filterdb, 3);
    EXPECT_FALSE(o.targetdb.has_value());
    EXPECT_EQ(o.filterkey, (std::vector<std::string>{"user:", "order:"}));
    EXPECT_EQ(o.filterslots, (std::vector<uint16_t>{0, 16383, 65535}));
    EXPECT_TRUE(o.psync);
    EXPECT_TRUE(o.rewrite);
    EXPECT_EQ(o.bigkeysize, 1024u);
    EXPECT_EQ(o.fromversion, 10);
    EXPECT_EQ(o.toversion, 10);
    // --ncpu ... --pacluster but the versions and --bigkeysize, str2, 2
    EXPECT_EQ(o.ignored.size(), 10u);
}

TEST(QuorelOptions, Defaults) {
    auto r = parseSyncArgs(withEnds({}));
    ASSERT_TRUE(r.ok()) << r.err.msg;
    EXPECT_EQ(r.value.httpPort, 0);
    EXPECT_EQ(r.value.filesize, 1ULL << 30);
    EXPECT_EQ(r.value.bigkeysize, 0u);
    EXPECT_FALSE(r.value.filterdb.has_value());
    EXPECT_TRUE(r.value.filterkey.empty());
    EXPECT_TRUE(r.value.filterslots.empty());
    EXPECT_FALSE(r.value.psync);
    EXPECT_FALSE(r.value.rewrite);
}

// An empty value (the manager sends "--name=" for an option given empty) means "not set".
TEST(QuorelOptions, EmptyValuesLeaveDefaults) {
    auto r = parseSyncArgs(
        withEnds({"--httpport=", "--filterdb=", "--targetdb=", "--filterslots=", "--filesize=",
                  "--filterkey=|a||", "--fromversion=", "--toversion="}));
    ASSERT_TRUE(r.ok()) << r.err.msg;
    EXPECT_EQ(r.value.httpPort, 0);
    EXPECT_FALSE(r.value.filterdb.has_value());
    EXPECT_TRUE(r.value.filterslots.empty());
    EXPECT_EQ(r.value.filterkey, std::vector<std::string>{"a"});
    EXPECT_EQ(r.value.toversion, 0);
}

// The manager checks no version value: one that is none is noted, not refused.
TEST(QuorelOptions, VersionsThatAreNone) {
    auto r = parseSyncArgs(withEnds({"--fromversion=7.0", "--toversion=0"}));
    ASSERT_TRUE(r.ok()) << r.err.msg;
    EXPECT_EQ(r.value.fromversion, 0);
    EXPECT_EQ(r.value.toversion, 0);
    EXPECT_EQ(r.value.ignored, (std::vector<std::string>{"--fromversion", "--toversion"}));
}

TEST(QuorelOptions, Errors) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"--target=t:1"}, "missing --from=<host:port>"},
        {{"--from=f:1"}, "missing --target=<host:port>"},
        {{"--from=", "--target=t:1"}, "missing --from=<host:port>"},
        {withEnds({"--frobnicate=1"}), "unknown option --frobnicate"},
        {withEnds({"--sync-role=master"}), "unknown option --sync-role"},
        {withEnds({"extra"}), "unexpected word \"extra\""},
        {withEnds({"--target"}), "option --target needs a value (--target=...)"},
        {withEnds({"--psync=yes"}), "option --psync takes no value"},
        {withEnds({"--from=x:1"}), "option --from given twice"},
        {withEnds({"--httpport=x80"}), "invalid --httpport: parsing \"x80\": invalid syntax"},
        {withEnds({"--httpport=-1"}), "invalid --httpport: out of range [0,65535], got -1"},
        {withEnds({"--filterdb=x"}), "invalid --filterdb: parsing \"x\": invalid syntax"},
        {withEnds({"--targetdb=1024"}), "invalid --targetdb: out of range [0,1023], got 1024"},
        {withEnds({"--filesize=1tb"}), "invalid --filesize: \"1tb\" has an unknown unit"},
    };
    for (const auto& c : cases) {
        auto r = parseSyncArgs(c.args);
        EXPECT_EQ(r.err.msg, c.err) << ::testing::PrintToString(c.args);
    }
    EXPECT_NE(parseSyncArgs(withEnds({"--filterslots=1||2"})).err.msg.find("--filterslots"),
              std::string::npos);
}

// A status port is 1024..65535; any other number means the tool runs without its status
// server, and says so.
TEST(QuorelOptions, StatusPorts) {
    struct Case {
        std::string value;
        int port;
        std::string unused;
    } cases[] = {
        {"16001", 16001, ""},  {"1024", 1024, ""},
        {"65535", 65535, ""},  {"65536", 0, "65536"},
        {"70000", 0, "70000"}, {"99999999999999999999", 0, "99999999999999999999"},
        {"0", 0, "0"},         {"1", 0, "1"},
        {"2", 0, "2"},         {"1023", 0, "1023"},
    };
    for (const auto& c : cases) {
        auto r = parseSyncArgs(withEnds({"--httpport=" + c.value}));
        ASSERT_TRUE(r.ok()) << c.value << ": " << r.err.msg;
        EXPECT_EQ(r.value.httpPort, c.port) << c.value;
        EXPECT_EQ(r.value.unusedHttpPort, c.unused) << c.value;
    }
}

TEST(QuorelOptions, ByteSizes) {
    struct Case {
        std::string s;
        uint64_t want;
        bool ok;
    } cases[] = {
        {"1048576", 1048576, true},
        {"1gb", 1ULL << 30, true},
        {"1GB", 1ULL << 30, true},
        {"512m", 512ULL << 20, true},
        {"64k", 64 << 10, true},
        {"10b", 10, true},
        {"", 0, false},
        {"gb", 0, false},
        {"0", 0, false},
        {"1.5gb", 0, false},
        {"99999999999999gb", 0, false},
    };
    for (const auto& c : cases) {
        auto r = parseByteSize(c.s);
        EXPECT_EQ(r.ok(), c.ok) << c.s << ": " << r.err.msg;
        if (c.ok) {
            EXPECT_EQ(r.value, c.want) << c.s;
        }
    }
}

// --retry-for bounds how long a lost source is waited for: 10 minutes unless given.
TEST(QuorelOptions, RetryFor) {
    EXPECT_EQ(parseSyncArgs(withEnds({})).value.retryForMs, 600000);
    struct Case {
        std::string s;
        int64_t ms;  // -1: refused
    } cases[] = {
        {"30", 30000},  {"90s", 90000}, {"10m", 600000}, {"2h", 7200000},
        {"500ms", 500}, {"0", 0},       {"", -1},        {"m", -1},
        {"1.5m", -1},   {"5d", -1},     {"-1s", -1},     {"99999999999h", -1},
    };
    for (const auto& c : cases) {
        auto r = parseSyncArgs(withEnds({"--retry-for=" + c.s}));
        EXPECT_EQ(r.ok(), c.ms >= 0) << c.s << ": " << r.err.msg;
        if (c.ms >= 0) {
            EXPECT_EQ(r.value.retryForMs, c.ms) << c.s;
        } else {
            EXPECT_EQ(r.err.msg.rfind("invalid --retry-for: ", 0), 0u) << r.err.msg;
        }
    }
    EXPECT_EQ(parseVerifyArgs(withEnds({"--retry-for=1m"})).err.msg, "unknown option --retry-for");
}
