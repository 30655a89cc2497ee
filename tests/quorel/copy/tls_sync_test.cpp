// End to end over TLS, as ACL users holding exactly the rules the README documents: the built
// tool copies TLS-only servers and clusters, follows their writes, verifies the copy, runs
// under the manager through the environment, and refuses every bad setup in one line.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>

#include "cli/values.h"
#include "source/source_session.h"
#include "support/certs.h"
#include "support/eventually.h"
#include "support/proc.h"
#include "support/redis.h"
#include "support/tool.h"
#include "text.h"
#include "wire/hash_slot.h"
#include "wire/resp_conn.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kAdminPass = "admin-pw";
constexpr const char* kSourcePass = "src-Secret-1";
constexpr const char* kTargetPass = "tgt-Secret-2";

// The ACL SETUSER words the README gives for the user ("quorel-source", "quorel-target"), the
// password put in; without and with dropped taken out, to make a user that lacks a right.
std::vector<std::string> documentedRules(const std::string& user, const std::string& password,
                                         const std::string& without = "",
                                         const std::string& with = "") {
    std::istringstream readme(readText(std::string(SHARDHERD_SOURCE_DIR) + "/README.md"));
    const std::string head = "ACL SETUSER " + user + " ";
    for (std::string line; std::getline(readme, line);) {
        if (line.rfind(head, 0) != 0) continue;
        std::vector<std::string> words = {"ACL", "SETUSER"};
        for (const std::string& w : splitAll(line.substr(12), ' ')) {
            if (w.empty() || w == without) continue;
            words.push_back(w[0] == '>' ? ">" + password : w);
        }
        if (!with.empty()) words.push_back(with);
        return words;
    }
    ADD_FAILURE() << "the README documents no rules for " << user;
    return {};
}

class QuorelTlsSync : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        certs_ = new TempDir();
        ASSERT_TRUE(makeTestCerts(certs_->path()));
    }
    static void TearDownTestSuite() {
        delete certs_;
        certs_ = nullptr;
    }
    static std::string file(const std::string& name) { return certs_->path() + "/" + name; }
    static RedisServer::Tls tls(const std::string& cert = "server", bool authClients = false) {
        return {certs_->path(), cert, authClients};
    }

    // A TLS-only server whose default user has kAdminPass, with both tool users as the
    // README has them (or as given).
    static std::unique_ptr<RedisServer> server(const RedisServer::Tls& t,
                                               std::vector<std::string> sourceUser = {},
                                               std::vector<std::string> targetUser = {}) {
        RedisServer::Options o;
        o.password = kAdminPass;
        o.tls = t;
        std::string why;
        auto s = RedisServer::start(o, &why);
        EXPECT_TRUE(s) << why;
        if (!s) return s;
        if (sourceUser.empty()) sourceUser = documentedRules("quorel-source", kSourcePass);
        if (targetUser.empty()) targetUser = documentedRules("quorel-target", kTargetPass);
        EXPECT_EQ(s->cli(sourceUser), "OK\n");
        EXPECT_EQ(s->cli(targetUser), "OK\n");
        return s;
    }

    // The test's own connection as the default user, over TLS.
    static RespConn admin(const std::string& addr, const std::string& password = kAdminPass) {
        RespConn::Options o;
        o.access.tls = {true, file("ca.crt"), file("client.crt"), file("client.key"), ""};
        o.access.password = password;
        auto c = RespConn::open(addr, "source", o);
        EXPECT_TRUE(c.ok()) << c.err.msg;
        return std::move(c.value);
    }

    // Keys of every type, some with an expiry.
    static void fill(RespConn& c, const std::string& tag, int n) {
        for (int i = 0; i < n; ++i) {
            const std::string k = tag + ":" + std::to_string(i);
            c.append({"SET", k + ":s", "value " + std::to_string(i)});
            c.append({"HSET", k + ":h", "f", "v", "g", std::to_string(i)});
            c.append({"RPUSH", k + ":l", "a", "b", "c"});
            c.append({"ZADD", k + ":z", "1.5", "m"});
            c.append({"SET", k + ":t", "x", "EX", "3600"});
        }
        ASSERT_FALSE(c.flush());
        Reply r;
        for (int i = 0; i < 5 * n; ++i) ASSERT_FALSE(c.read(r));
    }

    // The words of both sides' access, TLS with the test CA, as the documented users.
    static std::vector<std::string> accessWords(bool clientCerts = false) {
        std::vector<std::string> w = {"--from-tls",
                                      "--from-cacert=" + file("ca.crt"),
                                      "--from-user=quorel-source",
                                      std::string("--password=") + kSourcePass,
                                      "--target-tls",
                                      "--target-cacert=" + file("ca.crt"),
                                      "--target-user=quorel-target",
                                      std::string("--auth=") + kTargetPass};
        if (clientCerts) {
            for (const char* side : {"--from", "--target"}) {
                w.push_back(std::string(side) + "-cert=" + file("client.crt"));
                w.push_back(std::string(side) + "-key=" + file("client.key"));
            }
        }
        return w;
    }

    // quorel verify with those options in the environment, as QUOREL_ variables.
    static ProcResult verifyThroughEnvironment(const std::string& from, const std::string& target,
                                               const std::vector<std::string>& more = {}) {
        std::vector<std::string> env;
        for (const std::string& w : accessWords()) {
            size_t eq = w.find('=');
            std::string name = OptionEnvironment::variableFor(w.substr(0, eq));
            env.push_back(name + "=" + (eq == std::string::npos ? "yes" : w.substr(eq + 1)));
        }
        std::vector<std::string> argv = {QUOREL_BIN, "verify", "--from=" + from,
                                         "--target=" + target};
        argv.insert(argv.end(), more.begin(), more.end());
        return runProcess(argv, "", env, 120);
    }

    static TempDir* certs_;
};

TempDir* QuorelTlsSync::certs_ = nullptr;

// The whole copy over TLS on both sides: snapshot, live writes, the ACKs the source counts, both
// links cut and got back, the secrets nowhere on show, and a verify that finds nothing.
TEST_F(QuorelTlsSync, CopiesFollowsAndVerifies) {
    auto source = server(tls());
    auto target = server(tls());
    ASSERT_TRUE(source && target);
    RespConn src = admin(source->addr());
    fill(src, "before", 2000);
    Tool tool(source->addr(), target->addr(), accessWords());
    ASSERT_TRUE(tool.proc->waitFor("sync rdb done", 1, 60s)) << tool.proc->log();
    fill(src, "after", 500);
    ASSERT_TRUE(src.call({"DEL", "before:7:s"}).ok());
    ASSERT_TRUE(src.call({"SET", "last", "written"}).ok());
    RespConn dst = admin(target->addr());
    ASSERT_TRUE(eventually([&] {
        auto r = dst.call({"GET", "last"});
        return r.ok() && r.value.str == "written";
    })) << tool.proc->log();
    // The tool's ACKs, written from its second thread over the same TLS link, reach the source.
    ASSERT_TRUE(eventually([&] {
        std::string info = source->cli({"info", "replication"});
        return info.find("state=online,offset=0") == std::string::npos &&
               info.find("state=online,offset=") != std::string::npos;
    })) << source->cli({"info", "replication"});

    // Both links cut: the tool comes back over TLS and goes on where it stood.
    EXPECT_NE(source->cli({"client", "kill", "type", "replica"}), "0\n");
    ASSERT_TRUE(tool.proc->waitFor("continuing at offset", 1, 30s)) << tool.proc->log();
    EXPECT_NE(target->cli({"client", "kill", "user", "quorel-target"}), "0\n");
    ASSERT_TRUE(tool.proc->waitFor("reconnected after", 2, 30s)) << tool.proc->log();
    fill(src, "again", 100);
    ASSERT_TRUE(src.call({"SET", "last", "again"}).ok());
    dst = admin(target->addr());
    ASSERT_TRUE(eventually([&] {
        auto r = dst.call({"GET", "last"});
        return r.ok() && r.value.str == "again";
    })) << tool.proc->log();

    ProcResult v = verifyThroughEnvironment(source->addr(), target->addr());
    EXPECT_EQ(v.status, 0) << v.err;

    std::string cmdline = readText("/proc/" + std::to_string(tool.proc->pid()) + "/cmdline");
    std::string shown = tool.stats() + tool.proc->log() + cmdline + v.err;
    for (const char* secret : {kSourcePass, kTargetPass}) {
        EXPECT_EQ(shown.find(secret), std::string::npos) << secret << " shows:\n" << shown;
    }
    EXPECT_NE(tool.proc->log().find("quorel sync: source over TLS (CA file "), std::string::npos)
        << tool.proc->log();
    EXPECT_EQ(tool.proc->log().find("failed:"), std::string::npos) << tool.proc->log();
}

// A TLS cluster target (TLS on its bus and between its nodes): every master reached over TLS at
// the port it announces, as the documented user on each node.
TEST_F(QuorelTlsSync, IntoATlsCluster) {
    std::string why;
    auto cluster = RedisCluster::start(3, 0, &why, {}, tls());
    ASSERT_TRUE(cluster) << why;
    for (auto& node : cluster->nodes)
        ASSERT_EQ(node->cli(documentedRules("quorel-target", kTargetPass)), "OK\n");
    auto source = server(tls());
    ASSERT_TRUE(source);
    RespConn src = admin(source->addr());
    fill(src, "k", 1000);
    Tool tool(source->addr(), cluster->seedAddr(), accessWords());
    ASSERT_TRUE(tool.proc->waitFor("sync rdb done", 1, 90s)) << tool.proc->log();
    EXPECT_NE(tool.proc->log().find("is a cluster of 3 masters"), std::string::npos)
        << tool.proc->log();
    fill(src, "later", 300);
    ASSERT_TRUE(eventually(
        [&] {
            return verifyThroughEnvironment(source->addr(), cluster->seedAddr(), {"--rounds=1"})
                       .status == 0;
        },
        60s, 500ms))
        << tool.proc->log();
}

// A TLS source cluster: the tool learns its shard over TLS, asks the lag there, and follows a
// failover to the promoted replica, continuing its stream without a full copy.
TEST_F(QuorelTlsSync, FollowsAFailoverOfATlsSource) {
    std::string why;
    auto cluster = RedisCluster::start(3, 1, &why, {}, tls());
    ASSERT_TRUE(cluster) << why;
    for (auto& node : cluster->nodes)
        ASSERT_EQ(node->cli(documentedRules("quorel-source", kSourcePass)), "OK\n");
    const int slot = keyHashSlot("{f}");
    const std::string nodes = cluster->clusterNodes();
    const std::string master = masterServing(nodes, slot, cluster->seedAddr());
    RedisServer* replica = nullptr;
    for (auto& n : cluster->nodes) {
        std::string info = n->cli({"info", "replication"});
        if (info.find("role:slave") != std::string::npos &&
            info.find("master_port:" + master.substr(master.rfind(':') + 1)) != std::string::npos)
            replica = n.get();
    }
    ASSERT_TRUE(replica) << nodes;
    auto target = server(tls());
    ASSERT_TRUE(target);
    RespConn src = admin(master, "");
    ASSERT_TRUE(src.call({"SET", "before{f}", "1"}).ok());
    Tool tool(master, target->addr(), accessWords());
    ASSERT_TRUE(tool.proc->waitFor("sync rdb done", 1, 60s)) << tool.proc->log();
    EXPECT_NE(tool.proc->log().find("is a cluster master serving slot"), std::string::npos)
        << tool.proc->log();
    EXPECT_TRUE(eventually([&] {
        return tool.stats().find("\"lag_bytes\":0,") != std::string::npos;
    })) << tool.stats();
    ASSERT_EQ(replica->cli({"cluster", "failover"}), "OK\n");
    ASSERT_TRUE(tool.proc->waitFor("continuing at offset", 1, 60s)) << tool.proc->log();
    EXPECT_NE(tool.proc->log().find("is now served by " + replica->addr()), std::string::npos)
        << tool.proc->log();
    RespConn promoted = admin(replica->addr(), "");
    ASSERT_TRUE(eventually([&] { return promoted.call({"SET", "after{f}", "2"}).ok(); }));
    RespConn dst = admin(target->addr());
    EXPECT_TRUE(eventually([&] {
        auto r = dst.call({"GET", "after{f}"});
        return r.ok() && r.value.str == "2";
    })) << tool.proc->log();
    EXPECT_EQ(tool.proc->log().find("FULL RESYNC"), std::string::npos) << tool.proc->log();
}

// Servers that ask for a client certificate: given one, the copy runs; without, one line says
// which options are missing.
TEST_F(QuorelTlsSync, MutualTls) {
    auto source = server(tls("server", true));
    auto target = server(tls("server", true));
    ASSERT_TRUE(source && target);
    RespConn src = admin(source->addr());
    fill(src, "m", 200);
    {
        Tool tool(source->addr(), target->addr(), accessWords(true));
        ASSERT_TRUE(tool.proc->waitFor("sync rdb done", 1, 60s)) << tool.proc->log();
        std::string cmdline = readText("/proc/" + std::to_string(tool.proc->pid()) + "/cmdline");
        EXPECT_EQ(cmdline.find("client.key"), std::string::npos) << "the key's path is masked";
        EXPECT_NE(cmdline.find(std::string("--target-key=********") + '\0'), std::string::npos);
    }
    std::vector<std::string> argv = {QUOREL_BIN, "sync", "--from=" + source->addr(),
                                     "--target=" + target->addr(), "--retry-for=0"};
    for (const std::string& w : accessWords()) argv.push_back(w);
    ProcResult r = runProcess(argv, "", {}, 60);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(
        r.err.find("the server asks for a client certificate: --target-cert and --target-key"),
        std::string::npos)
        << r.err;
}

// Each bad setup ends the tool at start with status 1 and one clear last line: no hang, nothing
// copied, never plain text where TLS was asked for.
TEST_F(QuorelTlsSync, BadSetupsEndInOneLine) {
    std::string why;
    auto good = server(tls());
    auto foreign = server(tls("other-server"));
    auto expired = server(tls("expired"));
    auto elsewhere = server(tls("elsewhere"));
    auto noSync = server(tls(), documentedRules("quorel-source", kSourcePass, "+sync"));
    auto noReplconf = server(tls(), documentedRules("quorel-source", kSourcePass, "+replconf"));
    auto noHset = server(tls(), {}, documentedRules("quorel-target", kTargetPass, "", "-hset"));
    RedisServer::Options plainOpts;
    plainOpts.password = kAdminPass;
    auto plain = RedisServer::start(plainOpts, &why);
    ASSERT_TRUE(good && foreign && expired && elsewhere && noSync && noReplconf && noHset && plain)
        << why;
    ASSERT_EQ(plain->cli(documentedRules("quorel-source", kSourcePass)), "OK\n");
    (void)admin(good->addr()).call({"SET", "k", "v"});
    // The words less those of one side's TLS.
    auto plainTo = [](const std::string& side) {
        std::vector<std::string> words = accessWords();
        words.erase(std::remove_if(words.begin(), words.end(),
                                   [&](const std::string& w) {
                                       return w.rfind(side + "-tls", 0) == 0 ||
                                              w.rfind(side + "-cacert", 0) == 0;
                                   }),
                    words.end());
        return words;
    };
    struct Case {
        const char* name;
        std::string from, target;
        std::vector<std::string> words;
        std::string want;
    } cases[] = {
        {"target certificate of another CA", good->addr(), foreign->addr(), accessWords(),
         "target: TLS with " + foreign->addr() +
             ": its certificate is not accepted: unable to get local issuer certificate"},
        {"source name mismatch", elsewhere->addr(), good->addr(), accessWords(),
         "its certificate is not accepted: IP address mismatch (--from-sni=NAME"},
        {"expired target certificate", good->addr(), expired->addr(), accessWords(),
         "its certificate is not accepted: certificate has expired"},
        {"plain text to a TLS target", good->addr(), good->addr(), plainTo("--target"),
         "nothing came back: is it a TLS port? (then give --target-tls)"},
        {"TLS to a plain source", plain->addr(), good->addr(), accessWords(),
         "(a plain-text port? then leave out --from-tls)"},
        {"source user without SYNC", noSync->addr(), good->addr(), accessWords(),
         "source refused the sync: NOPERM this user has no permissions to run the 'sync' command"},
        {"source user without REPLCONF", noReplconf->addr(), good->addr(), accessWords(),
         "REPLCONF refused: NOPERM this user has no permissions to run the 'replconf' command"},
        {"target user without HSET", good->addr(), noHset->addr(), accessWords(),
         "HSET refused: NOPERM this user has no permissions to run the 'hset' command"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {QUOREL_BIN, "sync", "--from=" + c.from,
                                         "--target=" + c.target, "--retry-for=0"};
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        ProcResult r = runProcess(argv, "", {}, 60);
        EXPECT_EQ(r.status, 1) << c.name << "\n" << r.err;
        std::vector<std::string> lines = splitAll(r.err, '\n');
        while (!lines.empty() && lines.back().empty()) lines.pop_back();
        ASSERT_FALSE(lines.empty()) << c.name;
        EXPECT_NE(lines.back().find(c.want), std::string::npos) << c.name << "\n" << r.err;
        EXPECT_EQ(r.err.find("sync rdb done"), std::string::npos) << c.name << "\n" << r.err;
    }
    for (RedisServer* t : {foreign.get(), expired.get(), noHset.get()})
        EXPECT_EQ(t->cli({"dbsize"}), "0\n");
}

// The manager knows none of the TLS options: in list mode it starts tools that take them, and
// the passwords, from the environment they inherit.
TEST_F(QuorelTlsSync, UnderTheManagerThroughTheEnvironment) {
    auto source = server(tls());
    auto target = server(tls());
    ASSERT_TRUE(source && target);
    RespConn src = admin(source->addr());
    fill(src, "mgr", 300);
    std::vector<std::string> env;
    for (const std::string& w : accessWords()) {
        size_t eq = w.find('=');
        std::string name = OptionEnvironment::variableFor(w.substr(0, eq));
        env.push_back(name + "=" + (eq == std::string::npos ? "1" : w.substr(eq + 1)));
    }
    std::string path = std::filesystem::path(QUOREL_BIN).parent_path().string() + ":" +
                       (getenv("PATH") ? getenv("PATH") : "");
    env.push_back("PATH=" + path);
    TempDir dir;
    BackgroundProcess manager(
        {SHARDHERD_BIN, "--fromlist=" + source->addr(), "--target=" + target->addr(),
         "--httpport=" + std::to_string(freePort())},
        dir.path(), env);
    ASSERT_TRUE(manager.waitFor("is sync is finished, syncing incremental data", 1, 90s))
        << manager.log();
    ASSERT_TRUE(src.call({"SET", "through", "the manager"}).ok());
    RespConn dst = admin(target->addr());
    EXPECT_TRUE(eventually([&] {
        auto r = dst.call({"GET", "through"});
        return r.ok() && r.value.str == "the manager";
    })) << manager.log();
    EXPECT_EQ(manager.log().find(kSourcePass), std::string::npos) << manager.log();
}

}  // namespace
