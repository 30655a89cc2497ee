/*
 * Tests the parameter checks and the address mapping loader at two levels. The CheckBinary tests
 * run the built program in a temporary directory and compare its error output, exit status and the
 * directories left behind, which also pins the order of the checks. The other tests call
 * checkParamErr or loadFromMap in process on a table that starts from a small valid command line,
 * and then look at the changed table and the Context.
 */
#include "check.h"

#include "util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/proc.h"

namespace {

bool isDir(const std::string& p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Starts from a parsed command line, so entries a test does not set keep the parser's defaults.
// The default log and pid paths lie under logs/, which is why the in-process tests replace both
// and leave no directory in their working directory.
ParamMap baseParams() {
    ParseOutcome o = parseArgs({"--fromlist=a", "-t", "b"});
    return o.params;
}

}  // namespace

// Every bad value stops the built manager with its exact message and status 1, before
// anything is started; later checks leave no trace.
TEST(CheckBinary, FatalMessages) {
    // Numeric limits are probed just outside the range, as with 0 and 1025 for [1,1024]. The list
    // cases show that an empty item between, before or after the bars is parsed and refused, not
    // skipped.
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"--ncpu=0"}, "parse --ncpu failed, out of range [1,1024], got 0"},
        {{"-n", "abc"}, "parse --ncpu failed, parsing \"abc\": invalid syntax"},
        {{"--parallel=1025"}, "parse --parallel failed, out of range [1,1024], got 1025"},
        {{"--bigkeysize=524288001"},
         "parse --bigkeysize failed, out of range [1,524288000], got 524288001"},
        {{"--filterdb=**"}, "parse --filterdb failed, parsing \"**\": invalid syntax"},
        {{"--filterdb=1024"}, "parse --filterdb failed, out of range [0,1023], got 1024"},
        {{"--targetdb=-1"}, "parse --targetdb failed, out of range [0,1023], got -1"},
        {{"--httpport=0"}, "parse --httpport failed, out of range [1,65535], got 0"},
        {{"--httpport=65536"}, "parse --httpport failed, out of range [1,65535], got 65536"},
        {{"--filterslots=1|65536"},
         "parse --filterslots failed, parsing \"65536\": value out of range"},
        {{"--filterslots=+1"}, "parse --filterslots failed, parsing \"+1\": invalid syntax"},
        {{"--filterslots=1||2"}, "parse --filterslots failed, parsing \"\": invalid syntax"},
        {{"--filterslots=|1"}, "parse --filterslots failed, parsing \"\": invalid syntax"},
        {{"--filterslots=1|"}, "parse --filterslots failed, parsing \"\": invalid syntax"},
        {{"--sync-role=Master"}, "param --sync-role must be master or slave, please check it!"},
        {{"--sync-role="}, "param --sync-role must be master or slave, please check it!"},
        {{"--sync-parallel="}, "parse --sync-parallel failed, parsing \"\": invalid syntax"},
        {{"--sync-parallel=1001"}, "parse --sync-parallel failed, out of range [1,1000], got 1001"},
        {{"--sync-parallel=0"}, "parse --sync-parallel failed, out of range [1,1000], got 0"},
        {{"--from-mapping="},
         "read file for --from-mapping error, open : No such file or directory"},
        {{"--from-mapping=nosuch"},
         "read file for --from-mapping error, open nosuch: No such file or directory"},
        {{"--from-mapping=."}, "read file for --from-mapping error, read .: Is a directory"},
        {{"--fromlist="}, "wrong with --from is nil and --fromlist is empty string"},
    };
    for (const auto& c : cases) {
        // A new directory for each case keeps the logs/ made by one run out of the next, and makes
        // sure that the file "nosuch" is missing.
        TempDir dir;
        std::vector<std::string> argv = {SHARDHERD_BIN, "-t", "t:1"};
        bool hasSource = false;
        // rfind with position 0 is a prefix test. A case with its own --fromlist must not get the
        // default one too, since the option given twice would be a usage error and the check would
        // not be reached.
        for (const auto& a : c.args) hasSource |= a.rfind("--fromlist", 0) == 0;
        if (!hasSource) argv.push_back("--fromlist=10.0.0.1:1");
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ProcResult r = runProcess(argv, dir.path());
        // The whole error output is compared once the stamps are gone, so a second message from a
        // later check would fail the case as well.
        EXPECT_EQ(stripStamps(r.err), c.err + "\n") << c.args[0];
        EXPECT_EQ(r.status, 1) << c.args[0];
        EXPECT_EQ(r.out, "") << c.args[0];
    }
}

TEST(CheckBinary, FailedCheckLeavesLaterStepsUndone) {
    TempDir dir;
    // The name exists as a plain file, so making the directory for "blocker/x" finds something
    // that is not a directory and fails with ENOTDIR.
    writeText(dir.path() + "/blocker", "");
    // The log path fails: the pid directory is not made and the mapping file is not read.
    ProcResult r = runProcess({SHARDHERD_BIN, "--fromlist=a:1", "-t", "b", "--logfile=blocker/x",
                               "--pidfile=piddir/", "--from-mapping=nosuch"},
                              dir.path());
    EXPECT_EQ(stripStamps(r.err), "parse --logfile failed, mkdir blocker: Not a directory\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(isDir(dir.path() + "/piddir"));

    // A bad port stops the run before the mapping file is read (no skip message, no read error).
    writeText(dir.path() + "/map", "nogt");
    // The text has no '>', so reading it would log a skip message. The exact comparison below
    // therefore shows that the port check came first.
    r = runProcess(
        {SHARDHERD_BIN, "--fromlist=a:1", "-t", "b", "--httpport=0", "--from-mapping=map"},
        dir.path());
    EXPECT_EQ(stripStamps(r.err), "parse --httpport failed, out of range [1,65535], got 0\n");
    EXPECT_TRUE(isDir(dir.path() + "/logs"));  // made by the checks that passed
}

TEST(CheckParam, AcceptedValuesStayAsTyped) {
    TempDir dir;
    ParamMap p = baseParams();
    // Numbers are kept as text, so the plus sign must survive. Several other values sit on the
    // upper limit of their range, the neighbours of the refused values in FatalMessages.
    p["--ncpu"] = std::string("+8");
    p["--parallel"] = std::string("1024");
    p["--bigkeysize"] = std::string("524288000");
    p["--filterdb"] = std::string("*");
    p["--targetdb"] = std::string("1023");
    p["--filterslots"] = std::string("0|16383|65535");
    p["--httpport"] = std::string("65535");
    p["--sync-parallel"] = std::string("1000");
    p["--sync-role"] = std::string("slave");
    p["--logfile"] = dir.path() + "/l/";
    p["--pidfile"] = dir.path() + "/p/";
    ParamMap before = p;
    Context ctx;
    ASSERT_FALSE(checkParamErr(p, ctx));
    // The port is also stored in the Context as a number, while the table keeps its text.
    EXPECT_EQ(ctx.baseHttpPort.load(), 65535);
    for (const auto& [k, v] : before) {
        // The two paths are the entries the checks may rewrite: both end in a slash and get a file
        // name appended, so they are compared separately below.
        if (k == "--logfile" || k == "--pidfile") continue;
        EXPECT_EQ(p.at(k), v) << k;
    }
    EXPECT_EQ(textOf(p, "--logfile"), dir.path() + "/l/shardherd.log");
    // A directory pid path gets a name of its own, so pid files never clobber log files.
    EXPECT_EQ(textOf(p, "--pidfile"), dir.path() + "/p/shardherd.pid");
}

TEST(CheckParam, EmptyTextsAreSkipped) {
    ParamMap p = baseParams();
    for (const char* k : {"--ncpu", "--parallel", "--bigkeysize", "--filterdb", "--targetdb",
                          "--httpport", "--filterslots"}) {
        // Empty text differs from an absent entry: the key holds a string, yet no number is parsed
        // from it and the port in the Context stays 0.
        p[k] = std::string("");
    }
    // Names without a slash come back unchanged and need no directory.
    p["--logfile"] = std::string("plain.log");
    p["--pidfile"] = std::string("plain.pid");
    Context ctx;
    ASSERT_FALSE(checkParamErr(p, ctx));
    EXPECT_EQ(ctx.baseHttpPort.load(), 0);
    EXPECT_EQ(textOf(p, "--logfile"), "plain.log");
}

TEST(CheckMapping, Fields) {
    // Entries are separated by white space, not only by line ends. A repeated key keeps its last
    // value, so "a>b" followed by "a>c" leaves a mapped to c. Either side of '>' may be empty, but
    // an entry with no '>' or with two is skipped and logged with the same text. The last case
    // gives the length 5 explicitly, because a plain literal would end at its leading NUL.
    struct Case {
        std::string content;
        std::map<std::string, std::string> want;
        std::string log;
    } cases[] = {
        {"", {}, ""},
        {" \n\t\r\n", {}, ""},
        {"a:1>b:1 c:2>d:2\n", {{"a:1", "b:1"}, {"c:2", "d:2"}}, ""},
        {"a>b\r\na>c\n", {{"a", "c"}}, ""},
        {">x y>", {{"", "x"}, {"y", ""}}, ""},
        {"a>b>c ok>1 nogt",
         {{"ok", "1"}},
         "analysis current line file for no '>', skipping... , current line is: a>b>c\n"
         "analysis current line file for no '>', skipping... , current line is: nogt\n"},
        {std::string("\0\xff>\x01\x02", 5), {{std::string("\0\xff", 2), "\x01\x02"}}, ""},
    };
    for (const auto& c : cases) {
        Context ctx;
        // Capture must be closed again within the same round, as gtest allows one stderr capture
        // at a time.
        testing::internal::CaptureStderr();
        loadFromMap(c.content, ctx);
        std::string log = stripStamps(testing::internal::GetCapturedStderr());
        // Copied into a std::map so that it can be compared with want directly.
        std::map<std::string, std::string> got(ctx.fromMap.begin(), ctx.fromMap.end());
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(log, c.log);
    }
}

TEST(CheckMapping, HugeOrBinaryFileNeverCrashes) {
    TempDir dir;
    std::string big;
    for (int i = 0; i < 200000; ++i)
        big += "10.0.0." + std::to_string(i) + ":1>x:" + std::to_string(i) + "\n";
    std::string binary;
    // The multiplier is odd, so each run of 256 steps yields every byte value once, including NUL,
    // white space and '>'. The largest product, 99999 * 7919 = 791892081, still fits in an int.
    for (int i = 0; i < 100000; ++i) binary.push_back(static_cast<char>(i * 7919 % 256));
    for (const auto& content : {big, binary}) {
        writeText(dir.path() + "/map", content);
        ParamMap p = baseParams();
        p["--from-mapping"] = dir.path() + "/map";
        p["--logfile"] = std::string("x");
        p["--pidfile"] = std::string("y");
        Context ctx;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(checkParamErr(p, ctx));
        // The captured text is dropped: skipped entries may log a lot, and here only the outcome
        // counts.
        testing::internal::GetCapturedStderr();
    }
}

TEST(CheckBinary, DefaultsMakeLogsDirectory) {
    TempDir dir;
    // An empty --fromlist passes the parser and is refused by the checks, after the default log
    // path has had its directory made.
    ProcResult r = runProcess({SHARDHERD_BIN, "--fromlist=", "-t", "b"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(isDir(dir.path() + "/logs"));
    // This would also hold if logs/ were missing, so it means something only together with the
    // line above: the directory is there, but no log file has been created in it.
    EXPECT_FALSE(checkFileIsExist(dir.path() + "/logs/shardherd.log"));
}
