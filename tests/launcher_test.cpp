#include "launcher.h"

#include "context.h"
#include "fixtures/standin.h"
#include "node.h"
#include "source.h"
#include "support/proc.h"
#include "support/redis.h"
#include "text.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using testing::HasSubstr;

namespace {

using Clock = std::chrono::steady_clock;

// Linux lists one entry per live thread of the process under /proc/self/task, so counting the
// entries also catches detached threads that nobody can join.
size_t threadCount() {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)e;
        ++n;
    }
    return n;
}

// getline drops the line feed, so text that ends in one gives no extra empty string at the end,
// while an empty line in the middle is kept as an empty string.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    for (std::string l; std::getline(ss, l);) out.push_back(l);
    return out;
}

// The summary's lines in the log: the shards' lines in any order, then the count line.
void expectSummary(const std::string& log, const std::vector<std::string>& shardLines,
                   const std::string& count) {
    // Only lines that look like a summary are picked out, so other output of the manager or its
    // tools cannot upset the comparison. The rfind from position 0 is a test for a prefix.
    std::vector<std::string> got;
    for (const std::string& l : lines(log)) {
        if (l.find(" is sync is ") != std::string::npos || l.rfind("there are ", 0) == 0) {
            got.push_back(l);
        }
    }
    // Stops this helper before back() and pop_back() touch an empty vector. It returns from the
    // helper only; the calling test carries on.
    ASSERT_FALSE(got.empty()) << log;
    // The count line must come after every shard line. It is checked and removed first, because
    // the shard lines left over may stand in any order.
    EXPECT_EQ(got.back(), count);
    got.pop_back();
    EXPECT_THAT(got, testing::UnorderedElementsAreArray(shardLines));
}

// Must match the log byte for byte, including the space before the comma and the one at the end:
// countLine(3, 2, 1) gives "there are 3 shard needed to sync, 2 is finished , 1 is failed. please
// check... ".
std::string countLine(int all, int finished, int failed) {
    return "there are " + std::to_string(all) + " shard needed to sync, " +
           std::to_string(finished) + " is finished , " + std::to_string(failed) +
           " is failed. please check... ";
}

// Looks at the directory itself, not below it, and takes regular files whose names end in .pid.
// The directory has to exist, since directory_iterator throws otherwise.
std::vector<pid_t> standInPids(const std::string& dir) {
    std::vector<pid_t> pids;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        std::string p = e.path().string();
        if (p.size() > 4 && p.compare(p.size() - 4, 4, ".pid") == 0 && e.is_regular_file()) {
            // atol gives 0 for an empty or non-numeric file, so a pid file that is not filled in
            // yet is passed over instead of yielding a pid of 0, which kill would take as the
            // caller's own process group.
            pid_t pid = static_cast<pid_t>(std::atol(readText(p).c_str()));
            if (pid > 0) pids.push_back(pid);
        }
    }
    return pids;
}

// The stand-in must come first on the search path of every shard's shell. The environment is
// changed here only, before any test of the suite starts a thread.
class LauncherEnv : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        const char* path = getenv("PATH");
        // getenv returns null when PATH is unset, and a std::string must not be built from null.
        // The old value is kept so that the suite's teardown can put it back.
        savedPath_ = path ? path : "";
        setenv("PATH", (standInDir() + ":" + savedPath_).c_str(), 1);
        // A runtime that starts a helper thread with the first thread (a sanitizer) does so
        // now, before any test counts threads.
        std::thread([] {}).join();
    }
    static void TearDownTestSuite() { setenv("PATH", savedPath_.c_str(), 1); }

    void SetUp() override {
        // Taken before the test starts any shard task. TearDown waits for the count to fall back
        // to this figure, so a thread started earlier and still running is not mistaken for a
        // task.
        baseThreads_ = threadCount();
        logDir_ = dir_.path() + "/logs";
        std::filesystem::create_directories(logDir_);
        ctx_ = std::make_unique<Context>();
        // Agrees with --httpport below. ThreeSlotsFiveShards expects the tools' ports to count up
        // from here, 16000 to 16004 for five shards.
        ctx_->baseHttpPort = 16000;
        // The defaults describe list mode: --fromlist has a value and --from holds monostate,
        // meaning no value. Seed mode swaps the two. Log and pid paths lie in the test's own
        // directory, so tests do not meet each other's files.
        params_ = {{"--fromlist", std::string("x")},
                   {"--target", std::string("127.0.0.1:1")},
                   {"--logfile", logDir_ + "/shardherd.log"},
                   {"--pidfile", logDir_ + "/shardherd.pid"},
                   {"--httpport", std::string("16000")},
                   {"--sync-role", std::string("master")},
                   {"--from", std::monostate{}},
                   {"--psync", false}};
    }

    // Ends every stand-in, then waits until every shard task has recorded its end and gone,
    // so that the context outlives all of them.
    void TearDown() override {
        StderrCapture quiet;  // the runners' end-of-stream messages
        // The tools must be ended before the waits below. A tool that stays alive after its marker
        // keeps its status true, and the first wait would then run out of time.
        for (pid_t pid : standInPids(logDir_)) killSession(pid);
        // A status is true while the shard counts as syncing and false once it has failed or
        // ended. The shard tasks write the map, hence the lock on each look. An empty map passes
        // at once, as in tests that launch nothing.
        bool ended = eventually([&] {
            std::lock_guard<std::mutex> lock(ctx_->statusMutex);
            return std::none_of(ctx_->syncStatuses.begin(), ctx_->syncStatuses.end(),
                                [](const auto& kv) { return kv.second; });
        });
        // A false status does not yet mean that the task's thread is gone, and the thread could
        // still touch the context. The thread count closes that gap; it is not tried when the
        // first wait has already timed out.
        ended = ended && eventually([&] { return threadCount() <= baseThreads_; });
        if (!ended) {
            (void)ctx_.release();  // a task may still use it
            ADD_FAILURE() << "shard tasks still running after their tools were ended";
        }
    }

    // Joins the addresses with commas and sends them through the real list parser, so {"a", "b"}
    // is parsed as "a,b". An address given here therefore cannot hold a comma itself.
    static ShardList shards(const std::vector<std::string>& addrs) {
        return getSourceAddrListByFromList(std::accumulate(
            addrs.begin(), addrs.end(), std::string(),
            [](std::string a, const std::string& b) { return a.empty() ? b : a + "," + b; }));
    }

    std::string record(const std::string& addr, const std::string& kind) const {
        return logDir_ + "/shardherd.log." + addr + "." + kind;
    }

    // Runs the launcher and then the summary, with the manager's log captured.
    std::string launchAndSummarise(const ShardList& list, double* launchSeconds = nullptr) {
        // The capture has to be in place before syncData, because shards log while they are being
        // launched, and it ends only after the summary has been printed.
        StderrCapture capture;
        auto start = Clock::now();
        // An Error converts to true when it holds a failure, so EXPECT_FALSE asks for success. The
        // clock covers this call alone, not the summary.
        EXPECT_FALSE(syncData(*ctx_, params_, list));
        if (launchSeconds) {
            *launchSeconds = std::chrono::duration<double>(Clock::now() - start).count();
        }
        printSummary(*ctx_);
        return stripStamps(capture.finish());
    }

    TempDir dir_;
    std::string logDir_;
    // Held by pointer so that TearDown can give up ownership when a shard task refuses to end; a
    // plain member would be destroyed under that task.
    std::unique_ptr<Context> ctx_;
    ParamMap params_;
    size_t baseThreads_ = 0;
    static inline std::string savedPath_;
};

using LauncherOrder = LauncherEnv;

#ifndef SHARDHERD_BENCH_BUILD
TEST_F(LauncherOrder, OneSlotWaitsForMarkerOrEnd) {
    // With one slot, each shard can start only when the one before has given the slot back.
    // late-3.a does so with its marker and exit.b by ending, which lets stay.c start.
    params_["--sync-parallel"] = std::string("1");
    double took = 0;
    std::string log = launchAndSummarise(shards({"late-3.a", "exit.b", "stay.c"}), &took);

    EXPECT_GE(took, 3.0) << "one second after every launch, the last included";
    double markerA = readStamp(record("late-3.a", "marker"));
    double startB = readStamp(record("exit.b", "start"));
    double startC = readStamp(record("stay.c", "start"));
    // Without this check a marker stamp of 0 would make the next comparison hold for any start
    // time.
    ASSERT_GT(markerA, 0);
    EXPECT_GE(startB, markerA) << "the second shard waits for the first one's marker";
    EXPECT_GT(startC, startB);
    expectSummary(
        log,
        {"late-3.a is sync is finished, syncing incremental data", "exit.b is sync is failed",
         "stay.c is sync is finished, syncing incremental data"},
        countLine(3, 2, 1));
}

TEST_F(LauncherOrder, ThreeSlotsFiveShards) {
    params_["--sync-parallel"] = std::string("3");
    std::vector<std::string> addrs = {"late-5.a", "late-5.b", "late-5.c", "stay.d", "stay.e"};
    std::string log = launchAndSummarise(shards(addrs));

    std::vector<double> start, marker;
    for (const std::string& a : addrs) {
        start.push_back(readStamp(record(a, "start")));
        marker.push_back(readStamp(record(a, "marker")));
    }
    // The minimum runs over the first three shards only. They fill the three slots, and whichever
    // marker comes first frees the slot that the fourth shard is waiting for.
    double firstMarker = *std::min_element(marker.begin(), marker.begin() + 3);
    // The stamps come from the tools, whose own start-up time varies, so a gap above 0.5 seconds
    // is accepted for launches one second apart.
    EXPECT_GT(start[1] - start[0], 0.5) << "launches are a second apart";
    EXPECT_GT(start[2] - start[1], 0.5);
    EXPECT_LT(start[2], firstMarker) << "the first three need no free slot";
    EXPECT_GE(start[3], firstMarker) << "the fourth waits for a marker";
    EXPECT_GT(start[4] - start[3], 0.5);
    std::vector<std::string> finished;
    for (const std::string& a : addrs)
        finished.push_back(a + " is sync is finished, syncing incremental data");
    expectSummary(log, finished, countLine(5, 5, 0));

    // Each shard's tool got a port of its own, counted up from the base port.
    std::set<std::string> ports;
    for (const std::string& a : addrs) {
        // The recorded arguments are separated by NUL bytes, which no argument can contain, so the
        // split restores them exactly.
        for (const std::string& arg : splitAll(readText(record(a, "argv")), '\0')) {
            if (arg.rfind("--httpport=", 0) == 0) ports.insert(arg);
        }
    }
    // Comparing sets also proves that the ports differ: two tools with the same port would leave
    // fewer than five entries.
    EXPECT_EQ(ports,
              (std::set<std::string>{"--httpport=16000", "--httpport=16001", "--httpport=16002",
                                     "--httpport=16003", "--httpport=16004"}));
}
#endif

using LauncherStatus = LauncherEnv;

TEST_F(LauncherStatus, EmptyListGivesOnlyTheCountLine) {
    std::string log = launchAndSummarise({});
    // The whole log is compared here, not just the summary lines, so any other message during an
    // empty run fails the test.
    EXPECT_EQ(log, countLine(0, 0, 0) + "\n");
}

TEST_F(LauncherStatus, ParallelValueSetsCapacity) {
    // No value, zero and a negative number all end up as one slot; a leading plus is accepted, so
    // "+2" gives 2. The shard list is empty, so the pool is set up without starting a tool.
    const std::vector<std::pair<ParamValue, int64_t>> cases = {{std::monostate{}, 1},
                                                               {std::string("0"), 1},
                                                               {std::string("-3"), 1},
                                                               {std::string("+2"), 2},
                                                               {std::string("7"), 7}};
    for (const auto& [value, capacity] : cases) {
        params_["--sync-parallel"] = value;
        EXPECT_FALSE(syncData(*ctx_, params_, {}));
        EXPECT_EQ(ctx_->parallelPool->capacity(), capacity);
    }
}

// Nothing is launched before the value is refused.
TEST_F(LauncherStatus, BadParallelValue) {
    params_["--sync-parallel"] = std::string("two");
    StderrCapture capture;
    Error e = syncData(*ctx_, params_, shards({"stay.a"}));
    EXPECT_EQ(e.msg, "parse --sync-parallel failed, parsing \"two\": invalid syntax");
    EXPECT_EQ(capture.finish(), "");
    // The shard list was valid, so an empty status map and a missing start record show that the
    // parse error returned before the first shard was entered.
    EXPECT_TRUE(ctx_->syncStatuses.empty());
    EXPECT_FALSE(std::filesystem::exists(record("stay.a", "start")));
}

TEST_F(LauncherStatus, EndAfterMarkerBeforeSummaryIsFailure) {
    StderrCapture capture;
    // markexit.a reaches its marker, which frees its slot, and then ends. Reaching the marker is
    // therefore not final: a tool that ends before the summary still turns the shard into a
    // failure.
    EXPECT_FALSE(syncData(*ctx_, params_, shards({"markexit.a", "twice.b"})));
    // The tool of a may still be on its way out; the summary is taken once it has ended.
    EXPECT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(ctx_->statusMutex);
        return !ctx_->syncStatuses.at("markexit.a");
    }));
    printSummary(*ctx_);
    std::string log = stripStamps(capture.finish());
    expectSummary(
        log,
        {"markexit.a is sync is failed", "twice.b is sync is finished, syncing incremental data"},
        countLine(2, 1, 1));
    // b wrote its marker twice; its slot came back once, so the pool is empty again.
    ctx_->parallelPool->Add(1);
    ctx_->parallelPool->Done();
    ctx_->parallelPool->Wait();
}

TEST_F(LauncherStatus, MappedAddressesShareOneEntry) {
    // Both addresses translate to the same one, and statuses are kept under the translated
    // address. Two shards are launched but the summary counts one. Both fail, so the result does
    // not depend on which of them writes the shared entry last.
    ctx_->fromMap = {{"exit.1", "10.9.9.9:7000"}, {"exit.2", "10.9.9.9:7000"}};
    std::string log = launchAndSummarise(shards({"exit.1", "exit.2"}));
    expectSummary(log, {"10.9.9.9:7000 is sync is failed"}, countLine(1, 0, 1));
}

TEST_F(LauncherStatus, EachFaultCostsOnlyItsOwnShard) {
    // One slot makes a lost slot visible: if a shard whose log cannot be opened kept it, the
    // shards after it could not start and stay.e would not be reported as finished.
    params_["--sync-parallel"] = std::string("1");
    // c's log path is a directory, so it cannot be opened; v's log directory does not exist.
    std::filesystem::create_directory(logDir_ + "/shardherd.log.stay.c");
    double took = 0;
    std::string log =
        launchAndSummarise(shards({"exit.a", "stay.b", "stay.c", "stay.v/x", "stay.e"}), &took);

    // Five shards at one second each, so the ones that fail before their tool runs take up their
    // second too.
    EXPECT_GE(took, 5.0);
    EXPECT_THAT(log,
                HasSubstr("open file failed , filename:" + logDir_ + "/shardherd.log.stay.c\n"));
    EXPECT_THAT(
        log, HasSubstr("create file failed , filename:" + logDir_ + "/shardherd.log.stay.v/x\n"));
    expectSummary(
        log,
        {"exit.a is sync is failed", "stay.b is sync is finished, syncing incremental data",
         "stay.c is sync is failed", "stay.v/x is sync is failed",
         "stay.e is sync is finished, syncing incremental data"},
        countLine(5, 2, 3));
    // The whole file is compared, which shows that a failed tool's output, its last message
    // included, reaches the shard's log.
    EXPECT_EQ(readText(logDir_ + "/shardherd.log.exit.a"),
              "starting full copy of exit.a\nconnection refused\n");
}

// Seed mode against a real cluster, every tool staying alive after its marker.
class LauncherCluster : public LauncherEnv {
  protected:
    static void SetUpTestSuite() {
        LauncherEnv::SetUpTestSuite();
        // In list mode the made-up addresses tell the cases apart, such as stay.a and exit.b. Real
        // cluster addresses have no such word, so one variable sets the mode for every tool.
        setenv("QUOREL_STANDIN_MODE", "stay", 1);
        // start gives null on failure and puts the reason in why_. Nothing can be asserted for a
        // single test here, so each test checks cluster_ first.
        cluster_ = RedisCluster::start(3, 1, &why_);
    }
    static void TearDownTestSuite() {
        cluster_.reset();
        unsetenv("QUOREL_STANDIN_MODE");
        LauncherEnv::TearDownTestSuite();
    }
    static inline std::unique_ptr<RedisCluster> cluster_;
    static inline std::string why_;
};

TEST_F(LauncherCluster, SeedModeLaunchesEveryMasterASecondApart) {
    ASSERT_TRUE(cluster_) << why_;
    std::set<std::string> masters;
    for (const auto& n : cluster_->nodes) {
        // Each node is asked for its own role, so the expected masters do not come from the node
        // table parser that is being tested.
        if (n->cli({"info", "replication"}).find("role:master") != std::string::npos) {
            masters.insert(n->addr());
        }
    }
    ASSERT_EQ(masters.size(), 3u);
    params_["--fromlist"] = std::monostate{};
    params_["--from"] = cluster_->seedAddr();

    ShardList list = getSourceAddrListByOne(cluster_->seedAddr(), "", "master").value;
    double took = 0;
    std::string log = launchAndSummarise(list, &took);

    ASSERT_EQ(list.size(), 3u);
    EXPECT_GE(took, 3.0);
    std::vector<std::string> finished;
    for (const std::string& m : masters)
        finished.push_back(m + " is sync is finished, syncing incremental data");
    expectSummary(log, finished, countLine(3, 3, 0));

    double previousStart = 0;
    std::set<std::string> ports;
    for (const auto& shard : list) {
        // In seed mode the log and pid files are named after the shard's slots, not its address: a
        // shard with slots 0-5460 logs to shardherd.log.0-5460.
        const std::string logfile = logDir_ + "/shardherd.log." + shard->SlotRange;
        EXPECT_THAT(readText(logfile), HasSubstr("sync rdb done\n")) << logfile;
        std::vector<std::string> argv = splitAll(readText(logfile + ".argv"), '\0');
        EXPECT_THAT(argv, testing::Contains("--from=" + shard->Addr));
        EXPECT_THAT(argv, testing::Contains("--logfile=" + logfile));
        EXPECT_THAT(
            argv, testing::Contains("--pidfile=" + logDir_ + "/shardherd.pid." + shard->SlotRange));
        for (const std::string& arg : argv) {
            if (arg.rfind("--httpport=", 0) == 0) ports.insert(arg);
        }
        double start = readStamp(logfile + ".start");
        // previousStart begins at 0, so the first shard passes trivially and the real comparisons
        // start with the second. This relies on the list being in launch order.
        EXPECT_GT(start - previousStart, 0.5) << "launches are a second apart";
        previousStart = start;
        pid_t pid = waitForPidFile(logfile + ".pid");
        // Signal 0 delivers nothing and only checks that the process exists.
        EXPECT_EQ(kill(pid, 0), 0) << "the tool of " << shard->Addr << " keeps running";
    }
    EXPECT_EQ(ports,
              (std::set<std::string>{"--httpport=16000", "--httpport=16001", "--httpport=16002"}));
}

// The built manager, started as an operator would, with PATH set for its tools.
class ManagerProcess : public BackgroundProcess {
  public:
    ManagerProcess(const std::vector<std::string>& args, const std::string& cwd,
                   const std::string& path)
        : BackgroundProcess(withProgram(args), cwd, {"PATH=" + path}) {}
    bool waitFor(const std::string& text, std::chrono::seconds limit) {
        return BackgroundProcess::waitFor(text, 1, limit);
    }

  private:
    // Static because it runs while the base class is being initialised, before the object exists.
    // The program's path goes in front of the arguments.
    static std::vector<std::string> withProgram(std::vector<std::string> args) {
        args.insert(args.begin(), SHARDHERD_BIN);
        return args;
    }
};

// The descriptors a tool held, from its own listing: name to target.
std::map<std::string, std::string> toolDescriptors(const std::string& listing) {
    std::map<std::string, std::string> fds;
    for (const std::string& l : lines(listing)) {
        // In a line ending in "2 -> pipe:[123]" the name runs from the last space before the
        // arrow, giving 2, and the target starts four characters on, giving pipe:[123]. Lines
        // without an arrow, such as a total, are skipped.
        size_t arrow = l.find(" -> ");
        if (arrow == std::string::npos) continue;
        // If there is no space, rfind returns npos and adding 1 wraps to 0, so the name starts at
        // the beginning of the line.
        size_t nameStart = l.rfind(' ', arrow - 1) + 1;
        fds[l.substr(nameStart, arrow - nameStart)] = l.substr(arrow + 4);
    }
    return fds;
}

class LauncherRun : public testing::Test {
  protected:
    void TearDown() override {
        // A test can fail before the manager has created its log directory, and listing a missing
        // directory would throw.
        if (std::filesystem::exists(dir_.path() + "/logs")) {
            for (pid_t pid : standInPids(dir_.path() + "/logs")) killSession(pid);
        }
    }
    TempDir dir_;
};

TEST_F(LauncherRun, ListModeRunsEveryShardAndStaysAlive) {
    ManagerProcess m(
        {"--fromlist=stay.a,exit.b,twice.c", "--target=127.0.0.1:1", "--sync-parallel=3"},
        dir_.path(), standInDir() + ":" + getenv("PATH"));
    ASSERT_GT(m.pid(), 0);
    // The count line is the last one of the summary, so once its end has appeared the shard lines
    // are in the log as well.
    ASSERT_TRUE(m.waitFor("please check... \n", std::chrono::seconds(60))) << m.log();

    expectSummary(
        stripStamps(m.log()),
        {"stay.a is sync is finished, syncing incremental data", "exit.b is sync is failed",
         "twice.c is sync is finished, syncing incremental data"},
        countLine(3, 2, 1));
    EXPECT_THAT(stripStamps(m.log()), HasSubstr("[FROM:twice.c]sync rdb done\n\n\n \n"));

    // Each tool held its three standard descriptors and nothing of the manager's, although
    // other shards' pipes and log files were open when it started (255 is bash's own handle
    // on the script it runs).
    for (std::string shard : {"stay.a", "exit.b", "twice.c"}) {
        std::string base = dir_.path() + "/logs/shardherd.log." + shard;
        auto fds = toolDescriptors(readText(base + ".fds"));
        // operator[] adds an empty entry for a missing descriptor, so the comparison fails with a
        // readable message. The three entries are erased afterwards so that only unexpected ones
        // remain.
        EXPECT_EQ(fds["0"], "/dev/null") << shard;
        EXPECT_EQ(fds["1"], "/dev/null") << shard;
        EXPECT_EQ(fds["2"].rfind("pipe:", 0), 0u) << shard;
        fds.erase("0");
        fds.erase("1");
        fds.erase("2");
        if (fds.count("255") && fds["255"] == standInDir() + "/quorel") fds.erase("255");
        // gtest evaluates the streamed message only when the check fails, so begin() is not
        // dereferenced on an empty map.
        EXPECT_TRUE(fds.empty()) << shard << " also held " << fds.begin()->first << " -> "
                                 << fds.begin()->second;

        std::vector<std::string> argv = splitAll(readText(base + ".argv"), '\0');
        EXPECT_EQ(argv.at(0), "sync");
        EXPECT_THAT(argv, testing::Contains("--from=" + shard));
        // The manager runs in dir_ with its default log path, so the tool is given a relative path
        // while the test reads the same file through dir_.
        EXPECT_THAT(argv, testing::Contains("--logfile=logs/shardherd.log." + shard));
        EXPECT_THAT(readText(base), HasSubstr("starting full copy of " + shard + "\n")) << shard;
    }

    // The summary is not the end: the manager and its remaining tools keep running.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(m.running());
    // exit.b is left out because its tool has already ended.
    for (std::string shard : {"stay.a", "twice.c"}) {
        pid_t pid = waitForPidFile(dir_.path() + "/logs/shardherd.log." + shard + ".pid");
        EXPECT_EQ(kill(pid, 0), 0) << shard;
    }
}

TEST_F(LauncherRun, MissingToolFailsEachShard) {
    ManagerProcess m({"--fromlist=a:1,b:2", "--target=127.0.0.1:1", "--sync-parallel=2"},
                     dir_.path(), "/nonexistent-dir");
    ASSERT_GT(m.pid(), 0);
    ASSERT_TRUE(m.waitFor("please check... \n", std::chrono::seconds(60))) << m.log();
    std::string log = stripStamps(m.log());
    expectSummary(log, {"a:1 is sync is failed", "b:2 is sync is failed"}, countLine(2, 0, 2));
    // This message comes from the shell, which still starts although PATH leads nowhere. The
    // shard's log records it like any output of the tool.
    EXPECT_THAT(readText(dir_.path() + "/logs/shardherd.log.a:1"),
                HasSubstr("quorel: command not found\n"));
    EXPECT_TRUE(m.running());
}

// The built manager in seed mode: the shard list comes from the live cluster, and the manager
// stays alive with its tools after the summary.
TEST_F(LauncherCluster, BuiltManagerInSeedMode) {
    ASSERT_TRUE(cluster_) << why_;
    // A directory apart from the fixture's logDir_, so TearDown does not find these tools and the
    // test has to end them itself on its last line.
    TempDir dir;
    {
        ManagerProcess m({"--from=" + cluster_->seedAddr(), "--target=127.0.0.1:1"}, dir.path(),
                         standInDir() + ":" + getenv("PATH"));
        ASSERT_GT(m.pid(), 0);
        // The result is kept and checked with EXPECT. An ASSERT would return at once and skip the
        // loop at the end that kills the tools.
        bool summarised = m.waitFor("please check... \n", std::chrono::seconds(60));
        std::string log = stripStamps(m.log());
        EXPECT_TRUE(summarised) << log;
        std::vector<std::string> finished;
        for (const auto& shard : getSourceAddrListByOne(cluster_->seedAddr(), "", "master").value) {
            finished.push_back(shard->Addr + " is sync is finished, syncing incremental data");
            EXPECT_THAT(readText(dir.path() + "/logs/shardherd.log." + shard->SlotRange),
                        HasSubstr("sync rdb done\n"));
        }
        expectSummary(log, finished, countLine(3, 3, 0));
        EXPECT_TRUE(m.running());
    }
    for (pid_t pid : standInPids(dir.path() + "/logs")) killSession(pid);
}

}  // namespace
