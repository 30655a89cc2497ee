/*
 * Checks how constructCmdParam turns an option table, a shard and a shared Context into one shell
 * command plus a log message, and how shellQuote protects values. The table tests start from
 * seedTable, apply a case's edits, call build to capture stderr, then split the command with
 * shellWords and the message with splitLog. The CommandShell tests go further and let bash run the
 * command against a small script that echoes its arguments. The Context carries the address
 * mapping and the port counter; both must be set before a construction, which takes one port from
 * the counter.
 */
#include "command.h"

#include "support/proc.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace std::string_literals;

namespace {

// The table the parser yields in seed mode with every default in place.
ParamMap seedTable() {
    // A monostate value means the option was not given, so no word for it appears in the command.
    // From this table alone the command gets five option words: --from, --target, --logfile,
    // --pidfile and --httpport.
    ParamMap m;
    for (const char* key :
         {"--fromlist", "--from-mapping", "--fromencodepassword", "--fromauthtype",
          "--targetauthtype", "--password", "--ncpu", "--parallel", "--targetencodepassword",
          "--auth", "--sockfile", "--filesize", "--filterdb", "--targetdb", "--filterkey",
          "--fromversion", "--toversion", "--bigkeysize", "--filterslots"}) {
        m[key] = std::monostate{};
    }
    // Flags hold a bool and show up as a bare word only when true. Two of these keys end in a
    // double quote, which is part of the word and must reach the tool.
    for (const char* key : {"--psync", "--rewrite", "--replacehashtag", "--pacluster", "str2",
                            "str3\"", "2", "3\""}) {
        m[key] = false;
    }
    // This address differs on purpose from the shards used below: the --from word must come from
    // the node, not from the table. The s suffix matters, as a bare literal is a pointer and could
    // convert to bool, the type of the flags.
    m["--from"] = "10.0.0.1:7000"s;
    m["--target"] = "10.0.0.9:6379"s;
    // The role and the parallel count stay with the manager. No expected command lists them, not
    // even in the case that changes them to slave and 4.
    m["--sync-role"] = "master"s;
    m["--sync-parallel"] = "1"s;
    m["--pidfile"] = "logs/shardherd.pid"s;
    m["--logfile"] = "logs/shardherd.log"s;
    m["--httpport"] = "16000"s;
    return m;
}

// The address feeds the --from word, and the slot range becomes the suffix of the log, pid and
// socket file names.
Node shard(const std::string& addr, const std::string& slots) {
    Node n;
    n.Addr = addr;
    n.SlotRange = slots;
    return n;
}

// Result of one construction together with what it wrote to stderr.
struct Built {
    CmdParam p;
    std::string log;
};

// Googletest allows one stderr capture at a time, so this must not run on several threads at once;
// the concurrency test captures around its threads instead. The context is not const because the
// call advances its port counter.
Built build(const ParamMap& m, const Node& n, Context& ctx) {
    testing::internal::CaptureStderr();
    CmdParam p = constructCmdParam(m, n, ctx);
    return {std::move(p), testing::internal::GetCapturedStderr()};
}

// Splits a command into its words as written, without removing any quoting.
std::vector<std::string> shellWords(std::string_view cmd) {
    // Only a space outside single quotes ends a word, so a tab or line feed stays inside it. For
    // --auth='it'\''s' the quotes open and close around "it", the escaped quote is copied without
    // toggling, and a second pair surrounds "s": one word.
    std::vector<std::string> words;
    std::string cur;
    bool quoted = false, inWord = false;
    for (size_t i = 0; i < cmd.size(); ++i) {
        char c = cmd[i];
        if (!quoted && c == ' ') {
            // The inWord test keeps a run of spaces from producing empty words. The exchange hands
            // the word over and leaves cur empty for the next one.
            if (inWord) words.push_back(std::exchange(cur, ""));
            inWord = false;
            continue;
        }
        inWord = true;
        cur += c;
        if (c == '\'') {
            quoted = !quoted;
        } else if (!quoted && c == '\\' && i + 1 < cmd.size()) {
            // Taking the escaped character here keeps an escaped quote from toggling the quoted
            // state on the next turn.
            cur += cmd[++i];
        }
    }
    // The last word has no space after it, so it is still pending here.
    if (inWord) words.push_back(cur);
    return words;
}

// Works on its own copy, so callers can compare without regard to order and still keep their
// original sequence.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// The words after "quorel sync", in any order.
std::vector<std::string> toolWords(const std::string& cmd) {
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(cmd.rfind("quorel sync ", 0), 0u) << cmd;
    auto words = shellWords(cmd);
    // EXPECT does not stop the test, so a malformed command may have fewer than two words; the min
    // keeps the erase inside the vector.
    words.erase(words.begin(), words.begin() + std::min<size_t>(2, words.size()));
    return sorted(words);
}

// The words that differ per shard, in logged order and without their tabs, and the command as
// shown in the log with secrets masked.
struct LogParts {
    std::vector<std::string> fixed;
    std::string display;
};

// Takes the message apart: " ", "", "changed param:", "\t<word>"..., "cmd:", "\t<display>".
LogParts splitLog(const std::string& log) {
    LogParts parts;
    std::string text = stripStamps(log);
    const std::string head = " \n\nchanged param:\n";
    // The mapping lookup may have logged its own line first.
    size_t at = text.find(head);
    // The header must begin a line. When it is not found, the early return below leaves both parts
    // empty and the caller's comparisons fail too.
    EXPECT_TRUE(at == 0 || (at != std::string::npos && text[at - 1] == '\n')) << text;
    if (at == std::string::npos) return parts;
    text.erase(0, at);
    size_t cmdAt = text.find("cmd:\n\t");
    EXPECT_NE(cmdAt, std::string::npos) << text;
    if (cmdAt == std::string::npos) return parts;
    std::string fixedPart = text.substr(head.size(), cmdAt - head.size());
    // Each entry starts with a tab and ends before the next line feed plus tab, so a word may
    // itself contain a line feed. For "\t--a\n\t--b\n" the first end is 4, giving "--a"; pos moves
    // to 5, no further separator is found, end becomes 9, giving "--b", and pos 10 stops the loop.
    for (size_t pos = 0; pos < fixedPart.size();) {
        size_t end = fixedPart.find("\n\t", pos + 1);
        if (end == std::string::npos) end = fixedPart.size() - 1;  // the line feed before "cmd:"
        EXPECT_EQ(fixedPart[pos], '\t') << fixedPart;
        parts.fixed.push_back(fixedPart.substr(pos + 1, end - pos - 1));
        pos = end + 1;
    }
    // Six is the length of "cmd:", the line feed and the tab.
    parts.display = text.substr(cmdAt + 6);
    EXPECT_FALSE(parts.display.empty());
    // Drops only the line feed that closes the message; one inside the command would remain and be
    // noticed.
    if (!parts.display.empty() && parts.display.back() == '\n') parts.display.pop_back();
    return parts;
}

// One row of the table test: the edits go on top of seedTable, the mapping pairs go into the
// context, and the remaining fields are the expected results, except port, which is the counter's
// starting value.
struct WordCase {
    const char* name;
    std::vector<std::pair<std::string, ParamValue>> edits;
    Node node;
    std::vector<std::pair<std::string, std::string>> mapping;
    std::vector<std::string> words;  // after "quorel sync", shell form, any order
    std::vector<std::string> fixed;  // any order
    // The address after mapping. In list mode it can differ from the --from word, which keeps the
    // listed address.
    std::string fromAddr;
    std::string logfile;
    // Set only for the mapped seed mode case; in list mode a mapping applies without the log line.
    bool mappingLogged = false;
    int64_t port = 16000;
};

// List mode clears --from and sets --fromlist. Its nodes carry the address as slot range too, so
// file names end in the address, as in logs/shardherd.log.10.0.0.5:6379.
const std::vector<std::pair<std::string, ParamValue>> kListMode = {
    {"--from", std::monostate{}}, {"--fromlist", "10.0.0.5:6379,10.0.0.6:6379"s}};

// The first vector is a copy, so shared expectations such as seedWords are not changed by the
// cases that extend them.
template <class T>
std::vector<T> concat(std::vector<T> a, const std::vector<T>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

// Text made only of plain characters stays bare, and anything else is wrapped whole in single
// quotes. A single quote inside closes the quoting, adds an escaped quote and reopens it, so it's
// becomes 'it'\''s'. An empty string stays empty and gets no pair of quotes.
TEST(CommandQuote, ShellForm) {
    struct {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"10.0.0.2:7001", "10.0.0.2:7001"},
        {"aZ09_@%+=:,./-", "aZ09_@%+=:,./-"},
        {"a b", "'a b'"},
        {"it's", "'it'\\''s'"},
        {"'", "''\\'''"},
        {"$HOME`x`", "'$HOME`x`'"},
        {"~", "'~'"},
        {"a\nb", "'a\nb'"},
        {"\xc3\xa9", "'\xc3\xa9'"},
        {"[93->-abc]", "'[93->-abc]'"},
        {"str3\"", "'str3\"'"},
    };
    for (const auto& c : cases) EXPECT_EQ(shellQuote(c.in), c.out) << c.in;
}

TEST(CommandWords, Table) {
    const std::vector<std::string> seedWords = {
        "--from=10.0.0.2:7001", "--target=10.0.0.9:6379", "--logfile=logs/shardherd.log.0-5460",
        "--pidfile=logs/shardherd.pid.0-5460", "--httpport=16000"};
    // The logged words leave out --target, as only values that depend on the shard or the counter
    // are reported as changed. A --sockfile word joins them when that option is set.
    const std::vector<std::string> seedFixed = {
        "--from=10.0.0.2:7001", "--logfile=logs/shardherd.log.0-5460",
        "--pidfile=logs/shardherd.pid.0-5460", "--httpport=16000"};
    const Node first = shard("10.0.0.2:7001", "0-5460");
    const std::string firstLog = "logs/shardherd.log.0-5460";
    const std::vector<std::string> listFixed = {
        "--from=10.0.0.5:6379", "--logfile=logs/shardherd.log.10.0.0.5:6379",
        "--pidfile=logs/shardherd.pid.10.0.0.5:6379", "--httpport=16000"};
    const std::vector<std::string> listWords = concat(listFixed, {"--target=10.0.0.9:6379"});
    // The brackets and the > are special to the shell, so names ending in this range must be
    // quoted from the value's first character on.
    const std::string migrating = "[93->-abc]";

    // Words are in shell form. Filter options keep their quotes even when empty, giving
    // --filterkey='', while an empty --target gives a bare --target=. The shard suffix is added
    // even to an empty value, so an empty --sockfile becomes .0-5460, and an empty slot range
    // leaves a trailing dot.
    const WordCase cases[] = {
        {"seed mode defaults", {}, first, {}, seedWords, seedFixed, "10.0.0.2:7001", firstLog},
        {"seed mode, mapped address",
         {},
         first,
         {{"10.0.0.2:7001", "192.168.1.2:7001"}},
         {"--from=192.168.1.2:7001", "--target=10.0.0.9:6379",
          "--logfile=logs/shardherd.log.0-5460", "--pidfile=logs/shardherd.pid.0-5460",
          "--httpport=16000"},
         {"--from=192.168.1.2:7001", "--logfile=logs/shardherd.log.0-5460",
          "--pidfile=logs/shardherd.pid.0-5460", "--httpport=16000"},
         "192.168.1.2:7001",
         firstLog,
         true},
        {"list mode",
         kListMode,
         shard("10.0.0.5:6379", "10.0.0.5:6379"),
         {},
         listWords,
         listFixed,
         "10.0.0.5:6379",
         "logs/shardherd.log.10.0.0.5:6379"},
        {"list mode, mapped address: the tool still gets the listed one",
         kListMode,
         shard("10.0.0.5:6379", "10.0.0.5:6379"),
         {{"10.0.0.5:6379", "192.168.1.5:6379"}},
         listWords,
         listFixed,
         "192.168.1.5:6379",
         "logs/shardherd.log.10.0.0.5:6379"},
        {"flags set and unset, options kept by the manager",
         {{"--psync", true},
          {"--pacluster", true},
          {"--rewrite", false},
          {"--sync-role", "slave"s},
          {"--from-mapping", "map.txt"s},
          {"--sync-parallel", "4"s}},
         first,
         {},
         concat(seedWords, {"--psync", "--pacluster"}),
         seedFixed,
         "10.0.0.2:7001",
         firstLog},
        {"empty values",
         {{"--target", ""s},
          {"--password", ""s},
          {"--ncpu", ""s},
          {"--filterkey", ""s},
          {"--sockfile", ""s}},
         first,
         {},
         {"--from=10.0.0.2:7001", "--target=", "--password=", "--ncpu=", "--filterkey=''",
          "--sockfile=.0-5460", "--logfile=logs/shardherd.log.0-5460",
          "--pidfile=logs/shardherd.pid.0-5460", "--httpport=16000"},
         concat(seedFixed, {"--sockfile=.0-5460"}),
         "10.0.0.2:7001",
         firstLog},
        {"filter values keep their own quotes",
         {{"--filterkey", "a|b"s}, {"--filterslots", "1|2'3"s}},
         first,
         {},
         concat(seedWords, {"--filterkey='a|b'", "--filterslots='1|2'\\''3'"}),
         seedFixed,
         "10.0.0.2:7001",
         firstLog},
        {"slot range under migration",
         {{"--sockfile", "buf/sock"s}},
         shard("10.0.0.2:7001", migrating),
         {},
         {"--from=10.0.0.2:7001", "--target=10.0.0.9:6379",
          "--logfile='logs/shardherd.log.[93->-abc]'", "--pidfile='logs/shardherd.pid.[93->-abc]'",
          "--sockfile='buf/sock.[93->-abc]'", "--httpport=16000"},
         {"--from=10.0.0.2:7001", "--logfile='logs/shardherd.log.[93->-abc]'",
          "--pidfile='logs/shardherd.pid.[93->-abc]'", "--sockfile='buf/sock.[93->-abc]'",
          "--httpport=16000"},
         "10.0.0.2:7001",
         "logs/shardherd.log." + migrating},
        {"empty slot range",
         {},
         shard("10.0.0.2:7001", ""),
         {},
         {"--from=10.0.0.2:7001", "--target=10.0.0.9:6379", "--logfile=logs/shardherd.log.",
          "--pidfile=logs/shardherd.pid.", "--httpport=16000"},
         {"--from=10.0.0.2:7001", "--logfile=logs/shardherd.log.", "--pidfile=logs/shardherd.pid.",
          "--httpport=16000"},
         "10.0.0.2:7001",
         "logs/shardherd.log."},
        {"command words, one holding a double quote",
         {{"str3\"", true}, {"2", true}},
         first,
         {},
         concat(seedWords, {"'str3\"'", "2"}),
         seedFixed,
         "10.0.0.2:7001",
         firstLog},
        {"text values the shell would read",
         {{"--target", "host name"s},
          {"--auth", "it's"s},
          {"--fromversion", "7;rm"s},
          {"--filesize", "1%gb"s}},
         first,
         {},
         {"--from=10.0.0.2:7001", "--target='host name'", "--auth='it'\\''s'",
          "--fromversion='7;rm'", "--filesize=1%gb", "--logfile=logs/shardherd.log.0-5460",
          "--pidfile=logs/shardherd.pid.0-5460", "--httpport=16000"},
         seedFixed,
         "10.0.0.2:7001",
         firstLog},
        {"port taken from the counter, not from the option",
         {{"--httpport", "1"s}},
         first,
         {},
         {"--from=10.0.0.2:7001", "--target=10.0.0.9:6379", "--logfile=logs/shardherd.log.0-5460",
          "--pidfile=logs/shardherd.pid.0-5460", "--httpport=20000"},
         {"--from=10.0.0.2:7001", "--logfile=logs/shardherd.log.0-5460",
          "--pidfile=logs/shardherd.pid.0-5460", "--httpport=20000"},
         "10.0.0.2:7001",
         firstLog,
         false,
         20000},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh table and context per case keep edits, mappings and port numbers from leaking
        // into the next one.
        ParamMap m = seedTable();
        for (const auto& [k, v] : c.edits) m[k] = v;
        Context ctx;
        ctx.baseHttpPort = c.port;
        for (const auto& [from, to] : c.mapping) ctx.fromMap[from] = to;

        Built b = build(m, c.node, ctx);
        EXPECT_EQ(toolWords(b.p.syncOneCmdStr), sorted(c.words)) << b.p.syncOneCmdStr;
        EXPECT_EQ(b.p.fromAddr, c.fromAddr);
        EXPECT_EQ(b.p.logfile, c.logfile);
        // One construction takes exactly one port: starting at 16000, the command holds 16000 and
        // the counter then reads 16001.
        EXPECT_EQ(ctx.baseHttpPort.load(), c.port + 1);
        // Order is ignored here; the masking test compares the order of the logged words with the
        // command.
        EXPECT_EQ(sorted(splitLog(b.log).fixed), sorted(c.fixed)) << b.log;
        EXPECT_EQ(b.log.find("find mapping , change '") != std::string::npos, c.mappingLogged)
            << b.log;
    }
}

// Both builds share one context, so the second shard gets the port after the first.
TEST(CommandWords, ConsecutivePortsPerShard) {
    Context ctx;
    ctx.baseHttpPort = 16000;
    ParamMap m = seedTable();
    Built a = build(m, shard("10.0.0.2:7001", "0-5460"), ctx);
    Built b = build(m, shard("10.0.0.3:7002", "5461-10922"), ctx);
    EXPECT_NE(a.p.syncOneCmdStr.find(" --httpport=16000"), std::string::npos);
    EXPECT_NE(b.p.syncOneCmdStr.find(" --httpport=16001"), std::string::npos);
}

TEST(CommandLog, ChangedWordsAndMaskedCommand) {
    // The values cover a space, a percent sequence that a format string would interpret, a plain
    // word, a long text and embedded quotes.
    const std::map<std::string, std::string> secrets = {
        {"--password", "pa ss%d"},
        {"--auth", "auth-secret"},
        {"--fromencodepassword", "a-much-longer-encoded-secret-value"},
        {"--targetencodepassword", "'q'"}};
    ParamMap m = seedTable();
    for (const auto& [k, v] : secrets) m[k] = v;
    // These characters need no quoting, so the value must appear in the log exactly as given, with
    // the percent sequences untouched.
    m["--filesize"] = "1%dgb%s"s;
    Context ctx;
    ctx.baseHttpPort = 16000;
    Built b = build(m, shard("10.0.0.2:7001", "0-5460"), ctx);

    // One message: a single stamp, and the text itself is the whole of what was written.
    std::string text = stripStamps(b.log);
    // Only the length of the sample stamp counts: removing stamps must shorten the text by 20
    // characters, which is one stamp and no more.
    EXPECT_EQ(b.log.size() - text.size(), std::string("2019/03/07 09:05:01 ").size()) << b.log;
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');

    LogParts parts = splitLog(b.log);
    std::vector<std::string> cmdWords = shellWords(b.p.syncOneCmdStr);
    std::vector<std::string> expectDisplay;
    for (const auto& w : cmdWords) {
        // A word without an equals sign is its own name, since substr then takes the whole of it.
        // This covers "quorel", "sync" and flags.
        std::string name = w.substr(0, w.find('='));
        expectDisplay.push_back(secrets.count(name) ? name + "=" + std::string(kPasswordMask) : w);
    }
    // Compared in order: the displayed command has the same words as the real one, with only the
    // secret values replaced.
    EXPECT_EQ(shellWords(parts.display), expectDisplay);
    EXPECT_EQ(parts.display.find('\n'), std::string::npos);

    // The command itself carries the real values; the log shows none of them.
    for (const auto& [name, value] : secrets) {
        EXPECT_NE(std::find(cmdWords.begin(), cmdWords.end(), name + "=" + shellQuote(value)),
                  cmdWords.end())
            << name;
        // Leaving out the first character also catches a leak in which the start of the value was
        // changed or cut off.
        EXPECT_EQ(b.log.find(value.substr(1)), std::string::npos) << name;
    }
    EXPECT_NE(parts.display.find(" --filesize=1%dgb%s"), std::string::npos) << parts.display;

    // The changed words appear in the command exactly as logged and in the same order.
    std::vector<std::string> inCmd;
    // Collects the logged words in the order the command has them; the comparison below then
    // proves equal spelling and equal order.
    for (const auto& w : cmdWords) {
        if (std::find(parts.fixed.begin(), parts.fixed.end(), w) != parts.fixed.end()) {
            inCmd.push_back(w);
        }
    }
    EXPECT_EQ(inCmd, parts.fixed);
    // Four words, as no socket file is set: --from, --logfile, --pidfile and --httpport. Without
    // the count, two empty lists would compare equal.
    EXPECT_EQ(parts.fixed.size(), 4u);
}

TEST(CommandPort, ConcurrentConstructionsTakeDistinctConsecutivePorts) {
    // Eight threads with 25 constructions each must take the 200 ports 16000 to 16199 and leave
    // the counter at 16200.
    constexpr int kThreads = 8, kEach = 25;
    Context ctx;
    ctx.baseHttpPort = 16000;
    const ParamMap m = seedTable();
    std::vector<std::vector<int64_t>> taken(kThreads);

    // The capture redirects stderr for the whole process, so it starts before the first thread and
    // ends after the last join.
    testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop goes on changing it. Each thread
        // appends only to its own entry of taken, which was sized beforehand, so no lock is
        // needed.
        threads.emplace_back([&, t] {
            Node n = shard("10.0.0." + std::to_string(t) + ":7000", std::to_string(t));
            for (int i = 0; i < kEach; ++i) {
                std::string cmd = constructCmdParam(m, n, ctx).syncOneCmdStr;
                size_t at = cmd.find(" --httpport=");
                // Twelve is the length of " --httpport=", and stoll stops at the first character
                // that is no digit. A missing word is stored as -1, which fails the comparison
                // later.
                taken[t].push_back(at == std::string::npos ? -1 : std::stoll(cmd.substr(at + 12)));
            }
        });
    }
    for (auto& th : threads) th.join();
    std::string log = testing::internal::GetCapturedStderr();

    std::vector<int64_t> all;
    for (const auto& v : taken) all.insert(all.end(), v.begin(), v.end());
    // Threads finish in any order, so the ports are sorted first. A port taken twice or skipped
    // then shows up as a difference from the gapless sequence.
    std::sort(all.begin(), all.end());
    std::vector<int64_t> expect(kThreads * kEach);
    for (size_t i = 0; i < expect.size(); ++i) expect[i] = 16000 + static_cast<int64_t>(i);
    EXPECT_EQ(all, expect);
    EXPECT_EQ(ctx.baseHttpPort.load(), 16000 + kThreads * kEach);
}

namespace {

// A stand-in for the tool that prints the arguments it received, each ended by a NUL.
class CommandShell : public testing::Test {
  protected:
    void SetUp() override {
        std::string tool = bin_.path() + "/quorel";
        // The shell's printf repeats its format for each argument, and "$@" passes them on without
        // splitting. The doubled backslash leaves the \000 for printf to turn into a NUL.
        writeText(tool, "#!/bin/sh\nprintf '%s\\000' \"$@\"\n");
        // The shell needs execute permission to run the script it finds through PATH.
        ASSERT_EQ(chmod(tool.c_str(), 0755), 0);
    }

    // Runs the command as the manager would and returns the tool's argument vector; the
    // working directory must stay empty (no redirection or other side effect took place).
    std::vector<std::string> run(const std::string& cmd, const std::string& locale = "C.UTF-8") {
        TempDir cwd;
        const char* path = std::getenv("PATH");
        // The script's directory comes first in PATH, so "quorel" resolves to it. The locale is a
        // parameter because bash interprets bytes above 0x7f according to it.
        ProcResult r = runProcess(
            {"/bin/bash", "-c", cmd}, cwd.path(),
            {"PATH=" + bin_.path() + ":" + (path ? path : "/usr/bin:/bin"), "LC_ALL=" + locale},
            30);
        EXPECT_EQ(r.status, 0) << cmd;
        EXPECT_EQ(r.err, "") << cmd;
        // An unquoted [93->-abc] would send the output to a file named "-abc]" and leave it here.
        EXPECT_TRUE(std::filesystem::is_empty(cwd.path())) << cmd;
        std::vector<std::string> args;
        // An argument cannot contain a NUL, so splitting there keeps empty arguments and embedded
        // line feeds intact.
        for (size_t pos = 0; pos < r.out.size();) {
            size_t end = r.out.find('\0', pos);
            // Leaving the loop is necessary: adding 1 to npos wraps to 0 and the scan would start
            // over without end.
            if (end == std::string::npos) {
                ADD_FAILURE() << "unterminated argument: " << r.out.substr(pos);
                break;
            }
            args.push_back(r.out.substr(pos, end - pos));
            pos = end + 1;
        }
        return args;
    }

    // Checks "sync" first, then the other arguments in any order.
    void expectArgs(const std::string& cmd, std::vector<std::string> expect,
                    const std::string& locale = "C.UTF-8") {
        std::vector<std::string> got = run(cmd, locale);
        // Stops this helper before got[0] is read from an empty vector.
        ASSERT_FALSE(got.empty()) << cmd;
        EXPECT_EQ(got[0], "sync");
        got.erase(got.begin());
        EXPECT_EQ(sorted(got), sorted(std::move(expect))) << cmd;
    }

    TempDir bin_;
};

}  // namespace

// Every word arrives as one argument holding exactly the given value.
TEST_F(CommandShell, ArgumentsArriveUnchanged) {
    // The args are the raw values after the shell has removed the quoting, so a filter given as
    // 1'|2 is listed just like that.
    struct {
        const char* name;
        std::vector<std::pair<std::string, ParamValue>> edits;
        Node node;
        std::vector<std::string> args;
    } cases[] = {
        {"command words, two of them holding a double quote",
         {{"str2", true}, {"str3\"", true}, {"2", true}, {"3\"", true}},
         shard("10.0.0.2:7001", "0-5460"),
         {"--from=10.0.0.2:7001", "--target=10.0.0.9:6379", "--logfile=logs/shardherd.log.0-5460",
          "--pidfile=logs/shardherd.pid.0-5460", "--httpport=16000", "str2", "str3\"", "2", "3\""}},
        {"filters with a bar and a quote, empty target",
         {{"--filterkey", "a|b"s}, {"--filterslots", "1'|2"s}, {"--target", ""s}},
         shard("10.0.0.2:7001", "0-5460"),
         {"--from=10.0.0.2:7001", "--target=", "--logfile=logs/shardherd.log.0-5460",
          "--pidfile=logs/shardherd.pid.0-5460", "--httpport=16000", "--filterkey=a|b",
          "--filterslots=1'|2"}},
        {"slot range under migration",
         {{"--sockfile", "buf"s}},
         shard("10.0.0.2:7001", "0-92,94-5460,[93->-abc]"),
         {"--from=10.0.0.2:7001", "--target=10.0.0.9:6379",
          "--logfile=logs/shardherd.log.0-92,94-5460,[93->-abc]",
          "--pidfile=logs/shardherd.pid.0-92,94-5460,[93->-abc]",
          "--sockfile=buf.0-92,94-5460,[93->-abc]", "--httpport=16000"}},
        {"list mode",
         kListMode,
         shard("10.0.0.5:6379", "10.0.0.5:6379"),
         {"--from=10.0.0.5:6379", "--target=10.0.0.9:6379",
          "--logfile=logs/shardherd.log.10.0.0.5:6379",
          "--pidfile=logs/shardherd.pid.10.0.0.5:6379", "--httpport=16000"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ParamMap m = seedTable();
        for (const auto& [k, v] : c.edits) m[k] = v;
        Context ctx;
        ctx.baseHttpPort = 16000;
        expectArgs(build(m, c.node, ctx).p.syncOneCmdStr, c.args);
    }
}

// Random values full of characters the shell would read still arrive byte for byte.
TEST_F(CommandShell, RandomValuesArriveUnchanged) {
    // A fixed seed makes a failing round repeatable with the same standard library.
    std::mt19937 rng(20240611);
    const std::string safe = "abcXYZ019_@%+=:,./-";
    const std::string special = " \t\n'\"$`%\\!*?~[]{}()<>|&;#^=,";
    const std::vector<std::string> wide = {"\xc3\xa9", "\xe6\x97\xa5", "\xf0\x9f\x98\x80"};
    // Returns an index from 0 to n - 1; n must not be 0, since n - 1 would wrap around.
    auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    auto value = [&] {
        std::string v;
        // Up to ten pieces, possibly none. Of ten kinds, three give a plain character, five a
        // special one, one a multibyte character and one a single high byte. None yields a NUL,
        // which no argument could carry.
        for (size_t len = pick(11); len > 0; --len) {
            size_t kind = pick(10);
            if (kind < 3) {
                v += safe[pick(safe.size())];
            } else if (kind < 8) {
                v += special[pick(special.size())];
            } else if (kind < 9) {
                v += wide[pick(wide.size())];
            } else {
                v += static_cast<char>(0x80 + pick(0x80));  // any high byte, valid UTF-8 or not
            }
        }
        return v;
    };
    const std::vector<std::string> textOptions = {"--target",
                                                  "--password",
                                                  "--auth",
                                                  "--fromencodepassword",
                                                  "--targetencodepassword",
                                                  "--fromauthtype",
                                                  "--targetauthtype",
                                                  "--ncpu",
                                                  "--parallel",
                                                  "--filesize",
                                                  "--filterdb",
                                                  "--targetdb",
                                                  "--fromversion",
                                                  "--toversion",
                                                  "--bigkeysize",
                                                  "--filterkey",
                                                  "--filterslots",
                                                  "--sockfile",
                                                  "--logfile",
                                                  "--pidfile"};
    const std::vector<std::string> flags = {
        "--psync", "--rewrite", "--replacehashtag", "--pacluster", "str2", "str3\"", "2", "3\""};

    for (int round = 0; round < 300; ++round) {
        ParamMap m = seedTable();
        Node n = shard(value(), value());
        Context ctx;
        ctx.baseHttpPort = 1 + static_cast<int64_t>(pick(65535));
        const bool seedMode = pick(2) == 0;
        const bool mapped = pick(2) == 0;
        if (mapped) ctx.fromMap[n.Addr] = value();
        // In seed mode the random --from must not appear in the command, as the node's address
        // replaces it. In list mode --from is cleared so that --fromlist decides.
        m[seedMode ? "--from" : "--fromlist"] = value();
        if (!seedMode) m["--from"] = std::monostate{};

        std::vector<std::string> expect;
        const std::string fromAddr = mapped ? ctx.fromMap[n.Addr] : n.Addr;
        expect.push_back("--from=" + (seedMode ? fromAddr : n.Addr));
        // Read before build, which advances the counter.
        expect.push_back("--httpport=" + std::to_string(ctx.baseHttpPort.load()));
        std::string logfile;
        for (const auto& name : textOptions) {
            // The log and pid files are set in each round; any other option is left out with a
            // chance of two in five and then expects no word.
            if (name != "--logfile" && name != "--pidfile" && pick(5) < 2) {
                m[name] = std::monostate{};
                continue;
            }
            std::string v = value();
            // Stored before the suffix is added: the table holds the bare value, and the
            // construction must append the dot and slot range itself.
            m[name] = v;
            bool perShard = name == "--logfile" || name == "--pidfile" || name == "--sockfile";
            if (perShard) v += "." + n.SlotRange;
            if (name == "--logfile") logfile = v;
            expect.push_back(name + "=" + v);
        }
        for (const auto& name : flags) {
            bool on = pick(3) == 0;
            m[name] = on;
            if (on) expect.push_back(name);
        }

        SCOPED_TRACE("round " + std::to_string(round));
        Built b = build(m, n, ctx);
        EXPECT_EQ(b.p.fromAddr, fromAddr);
        EXPECT_EQ(b.p.logfile, logfile);
        // Even rounds use UTF-8 and odd ones the plain C locale, so quoting must hold whether or
        // not bash sees multibyte characters.
        expectArgs(b.p.syncOneCmdStr, expect, round % 2 ? "C" : "C.UTF-8");
        // Ends at the first failing round, so that later rounds do not bury its trace.
        if (HasFailure()) break;
    }
}
