#include "cli/options.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "support/eventually.h"
#include "support/proc.h"
#include "support/redis.h"
#include "support/resp_client.h"

using namespace std::chrono_literals;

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

namespace {

OptionEnvironment envOf(std::initializer_list<const char*> entries) {
    OptionEnvironment env;
    for (const char* e : entries) env.add(e);
    return env;
}

}  // namespace

// Each side's TLS options and user, in sync and verify alike, and what each side's connections
// are then given.
TEST(QuorelOptions, AccessOfBothSides) {
    const std::vector<std::string> words =
        withEnds({"--from-tls", "--from-cacert=/ca/src.pem", "--from-cert=/c/src.crt",
                  "--from-key=/c/src.key", "--from-sni=src.example", "--from-user=copier",
                  "--password=pw1", "--target-tls", "--target-user=writer", "--auth=pw2"});
    for (bool verify : {false, true}) {
        auto r = verify ? parseVerifyArgs(words) : parseSyncArgs(words);
        ASSERT_TRUE(r.ok()) << r.err.msg;
        PeerAccess from = sourceAccess(r.value), to = targetAccess(r.value);
        EXPECT_TRUE(from.tls.enabled);
        EXPECT_EQ(from.tls.cacert, "/ca/src.pem");
        EXPECT_EQ(from.tls.cert, "/c/src.crt");
        EXPECT_EQ(from.tls.key, "/c/src.key");
        EXPECT_EQ(from.tls.sni, "src.example");
        EXPECT_EQ(from.user, "copier");
        EXPECT_EQ(from.password, "pw1");
        EXPECT_TRUE(to.tls.enabled);
        EXPECT_TRUE(to.tls.cacert.empty());
        EXPECT_EQ(to.user, "writer");
        EXPECT_EQ(to.password, "pw2");
        EXPECT_TRUE(r.value.ignored.empty());
    }
    auto plain = parseSyncArgs(withEnds({}));
    EXPECT_FALSE(sourceAccess(plain.value).tls.enabled);
    EXPECT_EQ(authCommand(sourceAccess(plain.value)).size(), 2u);
    PeerAccess user;
    user.user = "u";
    user.password = "p";
    EXPECT_EQ(authCommand(user), (std::vector<std::string_view>{"AUTH", "u", "p"}));
}

// Options that would leave a side in plain text, or half a login, are usage errors.
TEST(QuorelOptions, AccessThatDoesNotGoTogether) {
    struct Case {
        std::vector<std::string> words;
        std::string err;
    } cases[] = {
        {{"--from-cacert=/ca.pem"},
         "option --from-cacert needs --from-tls: without it the connection would be plain text"},
        {{"--target-sni=x.example"}, "option --target-sni needs --target-tls"},
        {{"--target-tls", "--target-cert=/c.crt"},
         "option --target-cert needs --target-key: a client certificate goes with its private key"},
        {{"--from-tls", "--from-key=/c.key"}, "option --from-key needs --from-cert"},
        {{"--from-user=u"},
         "option --from-user needs --password: the user logs in with AUTH <user> <password>"},
        {{"--target-user=u", "--password=p"}, "option --target-user needs --auth"},
        {{"--target-tls=yes"}, "option --target-tls takes no value"},
    };
    for (const auto& c : cases) {
        for (bool verify : {false, true}) {
            auto w = withEnds(c.words);
            auto r = verify ? parseVerifyArgs(w) : parseSyncArgs(w);
            EXPECT_EQ(r.err.msg.rfind(c.err, 0), 0u) << r.err.msg;
        }
    }
}

// Every option may come from its QUOREL_ variable; the command line wins, a bad value is named
// by its variable, and each command reads only its own options.
TEST(QuorelOptions, FromTheEnvironment) {
    EXPECT_EQ(OptionEnvironment::variableFor("--target-timeout"), "QUOREL_TARGET_TIMEOUT");
    EXPECT_EQ(OptionEnvironment::variableFor("--from-tls"), "QUOREL_FROM_TLS");
    auto env = envOf({"QUOREL_FROM=10.0.0.1:7000", "QUOREL_TARGET=10.0.0.9:6379",
                      "QUOREL_TARGET_TLS=Yes", "QUOREL_FROM_TLS=0", "QUOREL_RETRY_FOR=5m",
                      "QUOREL_TARGET_TIMEOUT=30", "QUOREL_AUTH=from-env", "QUOREL_PSYNC=true",
                      "QUOREL_ROUNDS=7", "QUOREL_NCPU=4", "PATH=/bin", "QUOREL_=x"});
    auto sync = parseSyncArgs({"--target-timeout=10"}, env);
    ASSERT_TRUE(sync.ok()) << sync.err.msg;
    const SyncOptions& o = sync.value;
    EXPECT_EQ(o.from, "10.0.0.1:7000");
    EXPECT_EQ(o.target, "10.0.0.9:6379");
    EXPECT_TRUE(o.targetTls.enabled);
    EXPECT_FALSE(o.fromTls.enabled);
    EXPECT_EQ(o.retryForMs, 300000);
    EXPECT_EQ(o.targetTimeoutSec, 10) << "the command line wins";
    EXPECT_EQ(o.auth, "from-env");
    EXPECT_TRUE(o.psync);
    EXPECT_EQ(o.rounds, 3) << "--rounds is verify's";
    EXPECT_EQ(o.ignored, std::vector<std::string>{"QUOREL_NCPU"});

    auto verify = parseVerifyArgs({"--from=127.0.0.1:1"}, env);
    ASSERT_TRUE(verify.ok()) << verify.err.msg;
    EXPECT_EQ(verify.value.from, "127.0.0.1:1");
    EXPECT_EQ(verify.value.rounds, 7);
    EXPECT_TRUE(verify.value.targetTls.enabled);
    EXPECT_EQ(verify.value.retryForMs, 600000) << "--retry-for is sync's";
    EXPECT_FALSE(verify.value.psync);

    struct Case {
        const char* entry;
        std::string err;
    } cases[] = {
        {"QUOREL_TARGET_TLS=maybe",
         "invalid QUOREL_TARGET_TLS: \"maybe\" is no flag value (1, true, yes; 0, false, no)"},
        {"QUOREL_TARGET_TIMEOUT=0", "invalid QUOREL_TARGET_TIMEOUT: out of range [1,86400], got 0"},
        {"QUOREL_RETRY_FOR=soon", "invalid QUOREL_RETRY_FOR: \"soon\" is not a duration"},
        {"QUOREL_FROM_CACERT=/ca.pem", "option --from-cacert needs --from-tls"},
    };
    for (const auto& c : cases) {
        auto r = parseSyncArgs(withEnds({}), envOf({c.entry}));
        EXPECT_EQ(r.err.msg.rfind(c.err, 0), 0u) << c.entry << ": " << r.err.msg;
    }
}

// cutover reads verify's words and its pause; cleanup the target's alone, --from optional; each
// takes its own from the environment and nothing else.
TEST(QuorelOptions, CutoverAndCleanup) {
    auto cut = parseCutoverArgs(withEnds({"--cluster", "--pause=120", "--ignore-extra"}));
    ASSERT_TRUE(cut.ok()) << cut.err.msg;
    EXPECT_TRUE(cut.value.cluster);
    EXPECT_TRUE(cut.value.ignoreExtra);
    EXPECT_EQ(cut.value.pauseSec, 120);
    EXPECT_EQ(cut.value.rounds, 1) << "the sources are paused: one reading is the truth";
    EXPECT_EQ(parseCutoverArgs(withEnds({})).value.pauseSec, 60);
    EXPECT_FALSE(parseVerifyArgs(withEnds({})).value.ignoreExtra);
    EXPECT_TRUE(parseVerifyArgs(withEnds({"--ignore-extra"})).value.ignoreExtra);

    auto clean = parseCleanupArgs({"--target=10.0.0.9:6379", "--auth=p", "--target-user=u"});
    ASSERT_TRUE(clean.ok()) << clean.err.msg;
    EXPECT_EQ(clean.value.from, "");
    EXPECT_EQ(clean.value.targetUser, "u");
    auto env = envOf({"QUOREL_PAUSE=30", "QUOREL_FROM_TLS=1", "QUOREL_PASSWORD=x"});
    auto fromEnv = parseCleanupArgs({"--target=10.0.0.9:6379"}, env);
    ASSERT_TRUE(fromEnv.ok()) << fromEnv.err.msg;
    EXPECT_FALSE(fromEnv.value.fromTls.enabled) << "cleanup never reaches the source";
    EXPECT_EQ(fromEnv.value.password, "");
    EXPECT_EQ(parseCutoverArgs(withEnds({}), env).value.pauseSec, 30);

    struct Case {
        bool cutover;
        std::vector<std::string> words;
        std::string err;
    } cases[] = {
        {true, withEnds({"--pause=0"}), "invalid --pause: out of range"},
        {true, withEnds({"--pause=3601"}), "invalid --pause: out of range"},
        {true, withEnds({"--retry-for=1m"}), "unknown option --retry-for"},
        {true, {"--target=a:1"}, "missing --from"},
        {false, {"--from=a:1"}, "missing --target"},
        {false, {"--target=a:1", "--password=p"}, "unknown option --password"},
        {false, {"--target=a:1", "--from-tls"}, "unknown option --from-tls"},
        {false, {"--target=a:1", "--pause=5"}, "unknown option --pause"},
    };
    for (const Case& c : cases) {
        auto r = c.cutover ? parseCutoverArgs(c.words) : parseCleanupArgs(c.words);
        EXPECT_EQ(r.err.msg.rfind(c.err, 0), 0u) << r.err.msg;
    }
}

// Passwords and the private keys' paths are the values masked in the process list.
TEST(QuorelOptions, SecretOptions) {
    for (const char* name :
         {"--password", "--auth", "--fromencodepassword", "--from-key", "--target-key"})
        EXPECT_TRUE(isSecretOption(name)) << name;
    for (const char* name : {"--from", "--from-cert", "--target-cacert", "--target-user", "--x"})
        EXPECT_FALSE(isSecretOption(name)) << name;
}

// The manager knows none of the tool's own options, and its tools inherit its environment: a
// QUOREL_ variable set for the manager is an option of every tool it starts. Here a target
// that stops answering is given up after 2 s instead of the 60 of the default.
TEST(QuorelOptionsThroughTheManager, TargetTimeoutReachesTheTool) {
    std::string why;
    RedisServer::Options o;
    o.extra = {"--repl-diskless-sync-delay", "0"};
    auto source = RedisServer::start(o, &why);
    ASSERT_TRUE(source) << why;
    auto target = RedisServer::start({}, &why);
    ASSERT_TRUE(target) << why;
    RespClient(source->addr()).call({"SET", "k", "v"});

    TempDir dir;
    const std::string path = std::filesystem::path(QUOREL_BIN).parent_path().string() + ":" +
                             (getenv("PATH") ? getenv("PATH") : "");
    BackgroundProcess manager(
        {SHARDHERD_BIN, "--fromlist=" + source->addr(), "--target=" + target->addr(),
         "--httpport=" + std::to_string(freePort())},
        dir.path(), {"PATH=" + path, "QUOREL_TARGET_TIMEOUT=2"});
    ASSERT_TRUE(manager.waitFor("is sync is finished", 1, 60s)) << manager.log();
    std::string shardLog;
    for (const auto& e : std::filesystem::directory_iterator(dir.path() + "/logs"))
        if (e.path().filename().string().rfind("shardherd.log.", 0) == 0) shardLog = e.path();
    ASSERT_FALSE(shardLog.empty());

    ::kill(target->pid(), SIGSTOP);
    RespClient(source->addr()).call({"SET", "k", "w"});
    const bool gaveUp = eventually(
        [&] { return readText(shardLog).find("answered nothing for 2 s") != std::string::npos; },
        20s, 100ms);
    ::kill(target->pid(), SIGCONT);
    EXPECT_TRUE(gaveUp) << readText(shardLog);
}
