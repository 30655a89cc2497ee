// The tool's own process: its pid file lock, its files never reached through a link, no
// secrets in the process list, and a status port it cannot have.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "support/eventually.h"
#include "support/proc.h"
#include "support/resp_peer.h"
#include "wire/netio.h"

namespace {

using namespace std::chrono_literals;

// A target that greets and names its databases, and a source that takes the connection and
// never answers: a tool between them stays up, waiting on the source.
struct IdlePeers {
    RespPeer target{[](const RespPeer::Command& cmd, size_t) -> RespPeer::Answer {
        if (cmd.at(0) == "CONFIG") return {"*2\r\n$9\r\ndatabases\r\n$2\r\n16\r\n"};
        return {cmd.at(0) == "PING" ? "+PONG\r\n" : "+OK\r\n"};
    }};
    RespPeer source{[](const RespPeer::Command&, size_t) -> RespPeer::Answer { return {}; }};

    std::vector<std::string> argv(std::vector<std::string> extra) const {
        std::vector<std::string> a = {QUOREL_BIN, "sync", "--from=" + source.addr(),
                                      "--target=" + target.addr()};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    // True once the tool has reached the source, which it does only after its own set-up.
    bool reachedSource() {
        return eventually([&] { return !source.commands().empty(); }, 10s);
    }
};

}  // namespace

// A second tool for the same pid file refuses at once, naming the running one, and touches
// neither the pid file nor any server; the first one wrote its pid over older content.
TEST(QuorelProcess, OneToolPerPidFile) {
    TempDir dir;
    const std::string pidfile = dir.path() + "/shard.pid";
    writeText(pidfile, "123456789012345\n");  // left by some earlier run, longer than any pid
    IdlePeers first;
    BackgroundProcess running(first.argv({"--pidfile=" + pidfile}), dir.path());
    ASSERT_TRUE(first.reachedSource()) << running.log();
    const std::string pidLine = std::to_string(running.pid()) + "\n";
    EXPECT_EQ(readText(pidfile), pidLine);

    IdlePeers second;
    auto begin = std::chrono::steady_clock::now();
    ProcResult refused = runProcess(second.argv({"--pidfile=" + pidfile}), dir.path(), {}, 30);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
    EXPECT_EQ(refused.status, 1) << refused.err;
    std::string err = stripStamps(refused.err);
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("(pid " + std::to_string(running.pid()) + ")"), std::string::npos) << err;
    EXPECT_TRUE(second.target.commands().empty());
    EXPECT_TRUE(second.source.commands().empty());
    EXPECT_EQ(readText(pidfile), pidLine);
    EXPECT_TRUE(running.running());

    // Once the first has ended, the pid file is free again.
    running.stop();
    IdlePeers third;
    BackgroundProcess next(third.argv({"--pidfile=" + pidfile}), dir.path());
    ASSERT_TRUE(third.reachedSource()) << next.log();
    EXPECT_EQ(readText(pidfile), std::to_string(next.pid()) + "\n");
}

// A symbolic link at the pid file's path is refused before anything else happens, and what it
// points to stays as it was; an existing regular pid file is fine.
TEST(QuorelProcess, PidFileNeverThroughALink) {
    TempDir dir;
    const std::string victim = dir.path() + "/precious";
    writeText(victim, "keep me\n");
    const std::string pidfile = dir.path() + "/shard.pid";
    ASSERT_EQ(symlink(victim.c_str(), pidfile.c_str()), 0);
    IdlePeers peers;
    ProcResult r = runProcess(peers.argv({"--pidfile=" + pidfile}), dir.path(), {}, 30);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("quorel sync: pid file " + pidfile +
                         " is a symbolic link: refusing to follow it\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(readText(victim), "keep me\n");
    EXPECT_TRUE(peers.target.commands().empty());
}

// The spill file is made new: neither a link nor an existing file is opened, and what was
// there stays as it was.
TEST(QuorelProcess, SpillFileIsAlwaysNew) {
    TempDir dir;
    const std::string victim = dir.path() + "/precious";
    writeText(victim, "keep me\n");
    const std::string link = dir.path() + "/spill.link";
    const std::string dangling = dir.path() + "/spill.dangling";
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    ASSERT_EQ(symlink((dir.path() + "/nothing-here").c_str(), dangling.c_str()), 0);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    Stream ours{Fd(pair[0])};
    Fd theirs(pair[1]);
    SocketInput upstream(ours, "source test");
    struct Case {
        std::string path;
        std::string err;  // "" = opened
    } cases[] = {
        {link, "spill file " + link + " is a symbolic link: refusing to follow it"},
        {dangling, "spill file " + dangling + " is a symbolic link: refusing to follow it"},
        {victim, "spill file " + victim + " exists already: it must be a new file"},
        {dir.path() + "/spill.new", ""},
    };
    for (const auto& c : cases) {
        auto s = SpillInput::open(c.path, 1 << 20, upstream);
        EXPECT_EQ(s.err.msg, c.err) << c.path;
        EXPECT_EQ(s.ok(), c.err.empty()) << c.path;
    }
    EXPECT_EQ(readText(victim), "keep me\n");
    EXPECT_NE(access((dir.path() + "/nothing-here").c_str(), F_OK), 0);
    EXPECT_NE(access((dir.path() + "/spill.new").c_str(), F_OK), 0) << "unlinked once open";
}

// Each secret's value is gone from the process list; its name and every other word stay.
TEST(QuorelProcess, SecretsLeaveTheProcessList) {
    struct Case {
        std::string word;
        std::string shown;
    } cases[] = {
        {"--password=source-secret-123", "--password=********"},
        {"--auth=tgt", "--auth=***"},
        {"--fromencodepassword=0123456789abcdef", "--fromencodepassword=********"},
        {"--targetencodepassword=12345678", "--targetencodepassword=********"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        IdlePeers peers;
        TempDir dir;
        BackgroundProcess tool(peers.argv({c.word, "--rewrite"}), dir.path());
        ASSERT_TRUE(peers.reachedSource()) << tool.log();
        std::string cmdline = readText("/proc/" + std::to_string(tool.pid()) + "/cmdline");
        std::string secret = c.word.substr(c.word.find('=') + 1);
        EXPECT_EQ(cmdline.find(secret), std::string::npos);
        std::vector<std::string> words = nulSeparated(cmdline);
        EXPECT_EQ(words.at(4), c.shown);
        EXPECT_EQ(words.at(3), "--target=" + peers.target.addr());
        // The padding shows as empty words up to the value's old length.
        size_t padding = c.word.size() - c.shown.size();
        ASSERT_EQ(words.size(), 6 + padding);
        EXPECT_EQ(words.back(), "--rewrite");
        EXPECT_EQ(tool.log().find(secret), std::string::npos) << tool.log();
    }
}

// A port the status server cannot have is said in one line, and the copy goes on without it:
// here it goes on to find its target down (status 1), where a usage error would be status 2.
TEST(QuorelProcess, StatusPortOutOfRange) {
    for (std::string port : {"65536", "70000", "0", "1", "2", "1023"}) {
        SCOPED_TRACE(port);
        ProcResult r = runProcess({QUOREL_BIN, "sync", "--from=127.0.0.1:1", "--target=127.0.0.1:1",
                                   "--httpport=" + port},
                                  "", {}, 30);
        EXPECT_EQ(r.status, 1) << r.err;
        std::string err = stripStamps(r.err);
        EXPECT_NE(err.find("quorel sync: --httpport=" + port +
                           " names no status port (1024-65535); running without the status "
                           "server\n"),
                  std::string::npos)
            << err;
        EXPECT_NE(err.find("target: connect 127.0.0.1:1"), std::string::npos) << err;
    }
    ProcResult bad = runProcess(
        {QUOREL_BIN, "sync", "--from=127.0.0.1:1", "--target=127.0.0.1:1", "--httpport=abc"});
    EXPECT_EQ(bad.status, 2) << bad.err;
}
