/*
 * Drives execCommand with real shell commands and checks what each run leaves behind: the log
 * file, the manager's messages on standard error, the pool slot and the process. Tests start from
 * a context whose single slot is already held; execCommand gives it back once a marker line has
 * been copied, and otherwise a test has to return it before waiting on the pool. Commands that end
 * by themselves run on the test's own thread through runToEnd, whereas tools that keep running
 * need a second thread and must be killed before it can be joined.
 */
#include "runner.h"

#include "context.h"
#include "fixtures/standin.h"
#include "pool.h"
#include "support/proc.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

using testing::HasSubstr;
using testing::MatchesRegex;
using testing::StartsWith;

namespace {

const std::string kStandIn = standInDir() + "/quorel";

// A context whose pool holds the shard's one slot, as the launcher leaves it.
std::unique_ptr<Context> contextWithSlot() {
    auto ctx = std::make_unique<Context>();
    ctx->parallelPool = std::make_unique<pool>(1);
    // execCommand is expected only to give the slot back, so it has to be taken before the run.
    ctx->parallelPool->Add(1);
    return ctx;
}

struct RunOutcome {
    bool result = true;
    bool slotReleased = false;
    std::string messages;  // the manager's log, time stamps dropped
};

// Runs the runner to its end on this thread, with the manager's log captured.
RunOutcome runToEnd(Context& ctx, const std::string& command, const std::string& from,
                    const std::string& logfile) {
    RunOutcome out;
    StderrCapture capture;
    out.result = execCommand(ctx, command, from, logfile, out.slotReleased);
    out.messages = stripStamps(capture.finish());
    return out;
}

std::string endMessage(const std::string& logfile) {
    return "some error occurred , please see detail in logfile: " + logfile + "\n";
}

std::string markerMessage(const std::string& from) {
    return "[FROM:" + from + "]sync rdb done\n\n\n \n";
}

// Commands that end by themselves: what reaches the log file, and whether the slot goes back.
struct CopyCase {
    const char* name;
    std::string command;
    testing::Matcher<std::string> logContent;
    int markers;                // marker messages expected before the end message
    std::string existing = "";  // content of a log file that exists beforehand; "" = none
};

class RunnerCopy : public testing::TestWithParam<CopyCase> {};

TEST_P(RunnerCopy, CopiesLinesAndReleasesAtFirstMarker) {
    const CopyCase& c = GetParam();
    TempDir dir;
    std::string logfile = dir.path() + "/shard.log";
    if (!c.existing.empty()) writeText(logfile, c.existing);
    auto ctx = contextWithSlot();

    RunOutcome out = runToEnd(*ctx, c.command, "10.0.0.2:7001", logfile);

    // The result is false even for a command that succeeds, such as true, because the end of the
    // error stream is itself reported as an error.
    EXPECT_FALSE(out.result);
    EXPECT_EQ(out.slotReleased, c.markers > 0);
    std::string expected;
    for (int i = 0; i < c.markers; ++i) expected += markerMessage("10.0.0.2:7001");
    expected += endMessage(logfile);
    EXPECT_EQ(out.messages, expected);
    EXPECT_THAT(readText(logfile), c.logContent);
    // Without a marker the slot is still held, and the Wait below would not return unless the test
    // gives it back first.
    if (!out.slotReleased) ctx->parallelPool->Done();
    ctx->parallelPool->Wait();  // exactly one slot was held, so this returns
}

std::string xs(size_t n) {
    return std::string(n, 'x');
}

// Two cases turn on offsets. LongLineIsOneLine writes 9985 x and 14 more characters, and that line
// of 9999 must be searched as a whole. In MarkerAcrossBufferEdge the x and a space fill offsets 0
// to 4090 and the marker runs from 4091 to 4103, so "rdb" starts at 4096 and a search in separate
// blocks of 4096 bytes would miss the marker. Doubled backslashes leave one for printf and tr to
// interpret.
INSTANTIATE_TEST_SUITE_P(
    Runner, RunnerCopy,
    testing::Values(
        CopyCase{"MarkerAmongText", "echo '12:00:01 [INFO] sync rdb done, psync' >&2",
                 testing::Eq("12:00:01 [INFO] sync rdb done, psync\n"), 1},
        CopyCase{"CapitalsAreNoMarker", "echo 'SYNC RDB DONE' >&2; echo 'sync rdb  done' >&2",
                 testing::Eq("SYNC RDB DONE\nsync rdb  done\n"), 0},
        CopyCase{"TwoMarkersOneRelease",
                 "echo 'sync rdb done' >&2; echo a >&2; echo 'sync rdb done' >&2",
                 testing::Eq("sync rdb done\na\nsync rdb done\n"), 2},
        CopyCase{"NothingWritten", "true", testing::Eq(""), 0},
        CopyCase{"NothingWrittenExistingUnchanged", "true", testing::Eq("kept\n"), 0, "kept\n"},
        CopyCase{"LastPieceWithoutLineFeed", "printf 'a\\nlast sync rdb done' >&2",
                 testing::Eq("a\nlast sync rdb done"), 1},
        CopyCase{"LongLineIsOneLine",
                 "head -c 9985 /dev/zero | tr '\\0' x >&2; echo ' sync rdb done' >&2",
                 testing::Eq(xs(9985) + " sync rdb done\n"), 1},
        CopyCase{"MarkerAcrossBufferEdge",
                 "{ head -c 4090 /dev/zero | tr '\\0' x; echo ' sync rdb done'; echo b; } >&2",
                 testing::Eq(xs(4090) + " sync rdb done\nb\n"), 1},
        CopyCase{
            "ManyLinesInOrder", "for i in $(seq 1 3000); do echo \"line $i\"; done >&2",
            testing::AllOf(StartsWith("line 1\nline 2\n"), HasSubstr("\nline 2999\nline 3000\n")),
            0},
        CopyCase{"OnlyStandardError", "echo out; echo err >&2", testing::Eq("err\n"), 0},
        CopyCase{"StandardInputIsNull", "cat >&2; echo after >&2", testing::Eq("after\n"), 0},
        CopyCase{"ExistingFileIsAppendedTo", "echo new >&2", testing::Eq("old\nnew\n"), 0, "old\n"},
        CopyCase{"MissingToolIsCopied", "quorel-missing-tool-4711 sync --from=a",
                 MatchesRegex(".*quorel-missing-tool-4711: command not found\n"), 0},
        // The stream lasts as long as anyone holds its write end, not as long as the shell.
        CopyCase{"EndsWhenLastHolderCloses", "(sleep 1; echo late >&2) & echo early >&2",
                 testing::Eq("early\nlate\n"), 0}),
    [](const testing::TestParamInfo<CopyCase>& info) { return std::string(info.param.name); });

TEST(RunnerCopyEnv, InheritsEnvironmentAndDirectory) {
    TempDir dir;
    std::string logfile = dir.path() + "/shard.log";
    auto ctx = contextWithSlot();
    RunOutcome out = runToEnd(*ctx, "echo \"$PATH\" >&2; pwd >&2", "a", logfile);
    EXPECT_EQ(readText(logfile),
              std::string(getenv("PATH")) + "\n" + std::filesystem::current_path().string() + "\n");
    ctx->parallelPool->Done();
}

TEST(RunnerCopyFile, CreatedWithModeLessUmask) {
    TempDir dir;
    std::string logfile = dir.path() + "/shard.log";
    auto ctx = contextWithSlot();
    // The mask is process-wide, so it is put back right after the run, before an assertion can
    // leave the test. With 027 masked out, a mode of 0666 becomes 0640.
    mode_t old = umask(027);
    RunOutcome out = runToEnd(*ctx, "echo x >&2", "a", logfile);
    umask(old);
    struct stat st {};
    ASSERT_EQ(stat(logfile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    ctx->parallelPool->Done();
}

// Tools that keep running: the slot goes back at the marker while the process lives on.
struct LiveCase {
    // Reaches the tool only as the first part of its --from value, for example stay.shard.
    const char* mode;
    int markers;  // marker messages expected by the time the tool is ended
};

class RunnerLive : public testing::TestWithParam<LiveCase> {};

TEST_P(RunnerLive, ReleasesWhileRunningAndReapsAfterEnd) {
    const LiveCase& c = GetParam();
    TempDir dir;
    std::string logfile = dir.path() + "/shard.log";
    std::string from = std::string(c.mode) + ".shard";
    std::string command = kStandIn + " sync --from=" + from + " --logfile=" + logfile;
    auto ctx = contextWithSlot();

    StderrCapture capture;
    RunOutcome out;
    std::thread runner(
        [&] { out.result = execCommand(*ctx, command, from, logfile, out.slotReleased); });
    pid_t pid = waitForPidFile(logfile + ".pid");
    if (pid <= 0) {
        // Nothing to end the tool with: leave the runner and its context behind.
        runner.detach();
        (void)ctx.release();
        FAIL() << "the stand-in wrote no pid file";
    }
    if (c.markers > 0) {
        // Wait has no time limit, so it runs as a task whose future can be polled. That future's
        // destructor blocks until the task ends, which is why a slot still held after the kill has
        // to be returned below.
        auto released = std::async(std::launch::async, [&] { ctx->parallelPool->Wait(); });
        EXPECT_EQ(released.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_EQ(kill(pid, 0), 0) << "the tool should still run after its marker";
        // The slot goes back at the first marker, so in the twice case the second may not be in
        // the log yet; the count is polled until it matches.
        EXPECT_TRUE(eventually([&] {
            std::string text = readText(logfile);
            size_t seen = 0;
            for (size_t at = 0; (at = text.find("sync rdb done\n", at)) != std::string::npos; ++at)
                ++seen;
            return seen == static_cast<size_t>(c.markers);
        }));
        killSession(pid);
        // A ready future means the slot has gone back already, and another Done would return one
        // that nobody holds.
        if (released.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            ctx->parallelPool->Done();  // unblock the waiter after a failure above
        }
    } else {
        // With no marker to wait for, this text shows that the tool is running and its output is
        // being copied before it is killed.
        waitForText(logfile, "starting full copy");
        killSession(pid);
    }
    // The runner thread writes to out and logs the end message, so both the results and the
    // capture can be read only after the join.
    runner.join();
    out.messages = stripStamps(capture.finish());

    EXPECT_FALSE(out.result);
    EXPECT_EQ(out.slotReleased, c.markers > 0);
    std::string expected;
    for (int i = 0; i < c.markers; ++i) expected += markerMessage(from);
    EXPECT_EQ(out.messages, expected + endMessage(logfile));
    // The killed child must also be waited for, or it would stay as a zombie.
    EXPECT_TRUE(reapedWithin(pid, std::chrono::seconds(30))) << "pid " << pid << " left behind";
}

INSTANTIATE_TEST_SUITE_P(Runner, RunnerLive,
                         testing::Values(LiveCase{"stay", 1}, LiveCase{"twice", 2},
                                         LiveCase{"silent", 0}),
                         [](const testing::TestParamInfo<LiveCase>& info) {
                             return std::string(info.param.mode);
                         });

// A log file that cannot be opened or created ends the shard before its tool starts: nobody
// would watch a tool whose error stream leads nowhere.
TEST(RunnerFault, UnusableLogFileStartsNoProcess) {
    struct Case {
        const char* name;
        const char* logName;  // under the test's directory
        bool isDirectory;     // made as a directory beforehand
        const char* message;
    } cases[] = {
        {"exists but cannot be opened", "is-a-directory", true, "open file failed , filename:"},
        {"directory vanished", "gone/shard.log", false, "create file failed , filename:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string logfile = dir.path() + "/" + c.logName;
        if (c.isDirectory) {
            ASSERT_EQ(mkdir(logfile.c_str(), 0755), 0);
        }
        std::string marker = dir.path() + "/started";
        auto ctx = contextWithSlot();
        RunOutcome out = runToEnd(*ctx, "touch " + marker + "; echo x >&2", "a", logfile);
        EXPECT_FALSE(out.result);
        EXPECT_FALSE(out.slotReleased);
        EXPECT_EQ(out.messages, c.message + logfile + "\n");
        // A command started by mistake would run beside this thread, so it gets half a second to
        // create its file before the absence counts.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_NE(access(marker.c_str(), F_OK), 0) << "the command ran";
        ctx->parallelPool->Done();
    }
}

TEST(RunnerFault, WriteFailureStopsCopying) {
    auto ctx = contextWithSlot();
    // /dev/full can be opened but refuses writes with ENOSPC. The write error is then the only
    // message, in place of the usual end message.
    RunOutcome out = runToEnd(*ctx, "echo 'sync rdb done' >&2", "a:1", "/dev/full");
    EXPECT_FALSE(out.result);
    EXPECT_FALSE(out.slotReleased) << "a line that was not written is not tested for the marker";
    EXPECT_EQ(out.messages,
              "[FROM:a:1]write to logfile failed, write /dev/full: No space left on device\n");
    ctx->parallelPool->Done();
}

// These change process-wide state (descriptor limit, mounts), so each runs in a child.
class RunnerFaultDeathTest : public testing::Test {
  protected:
    // In this style the child starts the test binary afresh and runs just this test, so it
    // inherits no state from tests that ran earlier.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(RunnerFaultDeathTest, PipeFailureStartsNothing) {
    // A soft limit of 3 allows descriptors 0, 1 and 2, so the first new one fails. The log file's
    // directory is missing too, so a pipe2 error shows that the pipe is made before the log file
    // is opened. The child exits with 0 only if the slot was kept and the directory was not made
    // again.
    EXPECT_EXIT(
        {
            std::string dir = TempDir().path();  // gone again; only its name is used
            std::string logfile = dir + "/shard.log";
            auto ctx = contextWithSlot();
            struct rlimit lim {};
            getrlimit(RLIMIT_NOFILE, &lim);
            lim.rlim_cur = 3;  // room for the standard streams only
            setrlimit(RLIMIT_NOFILE, &lim);
            bool released = false;
            bool r = execCommand(*ctx, "echo ran >/dev/null", "a:1", logfile, released);
            _exit(!r && !released && access(dir.c_str(), F_OK) != 0 ? 0 : 1);
        },
        testing::ExitedWithCode(0),
        "^[0-9/]+ [0-9:]+ \\[FROM:a:1\\]run command error, pipe2: Too many open files\n$");
}

TEST_F(RunnerFaultDeathTest, ShellCannotBeExecuted) {
    // A private mount namespace needs privileges that a test run may lack, so a harmless command
    // tries it out first.
    if (runProcess({"unshare", "--mount", "true"}).status != 0) {
        GTEST_SKIP() << "no private mount namespace here";
    }
    // Making the mounts private first keeps the bind mount from spreading outside the child.
    // /dev/null has no execute permission, hence the expected error. The log file must exist
    // afterwards, as it is opened before the shell is started. TempDir lives in an inner block
    // because _exit runs no destructors and would leave the directory behind.
    EXPECT_EXIT(
        {
            // Hide the shell behind a file that cannot be executed, in this child's own view.
            if (unshare(CLONE_NEWNS) != 0 ||
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("/dev/null", "/bin/bash", nullptr, MS_BIND, nullptr) != 0) {
                // Status 2 tells a failed setup from the 1 used for wrong behaviour; either one
                // fails the test.
                _exit(2);
            }
            bool ok = false;
            {
                TempDir dir;
                std::string logfile = dir.path() + "/shard.log";
                auto ctx = contextWithSlot();
                bool released = false;
                bool r = execCommand(*ctx, "echo x >&2", "a:1", logfile, released);
                ok = !r && !released && access(logfile.c_str(), F_OK) == 0;
            }
            _exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0),
        "^[0-9/]+ [0-9:]+ spawn /bin/bash: Permission denied\n"
        "[0-9/]+ [0-9:]+ some error occurred , please see detail in logfile: [^\n]*/shard.log\n$");
}

}  // namespace
