#include "cli.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>
#include <set>

#include "support/proc.h"

namespace {

// The usage section as users see it after a usage error.
std::string usageSection() {
    std::string all(kUsage);
    // The section runs from "Usage:" to the first blank line. The cut leaves out both line feeds
    // there and one is put back, so the expected text ends in exactly one.
    size_t begin = all.find("Usage:");
    size_t end = all.find("\n\n", begin);
    return all.substr(begin, end - begin) + "\n";
}

ProcResult run(std::vector<std::string> args) {
    TempDir dir;  // checks create logs/ in the working directory
    // The program path has to be the first word. args is a copy, so the caller's case table is not
    // changed.
    args.insert(args.begin(), SHARDHERD_BIN);
    return runProcess(args, dir.path());
}

}  // namespace

// Spacing is part of what is checked: tabs, runs of blanks and the double blanks between options
// must match exactly. Tidying the usage text would break these searches.
TEST(CliUsageText, TabsAndSections) {
    std::string u(kUsage);
    // The help cases below cut off this first character, so they depend on it being a line feed.
    EXPECT_EQ(u.front(), '\n');
    EXPECT_EQ(u.back(), '\n');
    EXPECT_NE(u.find("\nUsage:\n\tshardherd (--from=MASTER|--fromlist=FROM_LIST) --target=TARGET\n"
                     "\t\t[--sync-role=SYNCROLE] [--from-mapping=FILE]\n\t\t[--sync-parallel=L]"),
              std::string::npos);
    EXPECT_NE(u.find("\t--targetencodepassword=PASSWORD\t  Set encode password for target.\n"),
              std::string::npos);
    EXPECT_NE(u.find("\t--fromauthtype=FROMAUTHTYPE\t      Set auth type for from.\n"),
              std::string::npos);
    EXPECT_NE(u.find("\t--targetauthtype=TARGETAUTHTYPE\t  Set auth type for target.\n"),
              std::string::npos);
    EXPECT_NE(u.find("[--ncpu=N]  [--parallel=M] [--targetencodepassword=PASSWORD]  [--auth=AUTH]  "
                     "[--sockfile=FILE [--filesize=SIZE]] [--filterdb=DB]  [--targetdb=DB]"),
              std::string::npos);
    EXPECT_NE(u.find("[--rewrite]   [--bigkeysize=BIGKEYSIZE]"), std::string::npos);
    EXPECT_NE(
        u.find("\t--pacluster                       set pacluster = true, default is false\n"),
        std::string::npos);
}

TEST(CliBinary, HelpVersionAndUsageErrors) {
    const std::string usage = usageSection();
    std::string help(kUsage);
    help = help.substr(1);  // no leading line feed; the trailing one stays as the only one
    // There are two kinds of usage error. When the words cannot be read, as with a missing
    // argument or an ambiguous prefix, a message comes before the usage section; when they can be
    // read but fit no pattern, the section stands alone. Help and version need no source or target
    // and win over a stray word or a repeated option. The word "2" is accepted alone in
    // GivenValues, but next to --filterslots or 3" it fits no pattern.
    struct Case {
        std::vector<std::string> args;
        std::string out;
        int status;
    } cases[] = {
        {{}, usage, 1},
        {{"--help"}, help, 0},
        {{"-h"}, help, 0},
        {{"--help", "--from=x", "--from=y"}, help, 0},
        {{"--version"}, "1.0.3\n", 0},
        {{"--version", "stray"}, "1.0.3\n", 0},
        {{"--help", "--version"}, help, 0},
        {{"-f", "a", "--fromlist=b", "-t", "c"}, usage, 1},
        {{"-f", "a", "-t", "b", "-t", "c"}, usage, 1},
        {{"-f", "a", "-t", "b", "--faketime=1"}, usage, 1},
        {{"-f", "a", "-t", "b", "--nosuch"}, usage, 1},
        {{"-f", "a", "-t", "b", "stray"}, usage, 1},
        {{"-f", "a"}, usage, 1},
        {{"-f", "a", "-t", "b", "--filterslots=1", "2"}, usage, 1},
        {{"-f", "a", "-t", "b", "2", "3\""}, usage, 1},
        {{"--targ=x", "-f", "a"},
         "--targ is not a unique prefix: --target, --targetencodepassword, --targetauthtype, "
         "--targetdb?\n" +
             usage,
         1},
        {{"--from=a", "--target=b", "--psync=1"}, "--psync must not have an argument\n" + usage, 1},
        {{"--from=a", "-t"}, "-t requires argument\n" + usage, 1},
        {{"--from=a", "-t", "--"}, "-t requires argument\n" + usage, 1},
        {{"--target=b", "--from"}, "--from requires argument\n" + usage, 1},
        // An empty word is a value only right after an option that takes one.
        {{"-f", "a", "-t", "", "-P"}, "-P requires argument\n" + usage, 1},
        {{"-f", "a", "-t", "", "-P", "--"}, "-P requires argument\n" + usage, 1},
        {{"-f", "a", "-t", "b", ""}, usage, 1},
        {{"", "-f", "a", "-t", "b"}, usage, 1},
        {{"-f", "a", "-t", "b", "--psync", ""}, usage, 1},
        {{"--help", ""}, help, 0},
        // A reading error wins over help.
        {{"--help", "--psync=1"}, "--psync must not have an argument\n" + usage, 1},
    };
    for (const auto& c : cases) {
        // Names the failing case, since the expectations share the same lines.
        std::string label;
        for (const auto& a : c.args) label += a + " ";
        ProcResult r = run(c.args);
        EXPECT_EQ(r.out, c.out) << label;
        EXPECT_EQ(r.status, c.status) << label;
        // Usage errors go to standard output too, so standard error stays empty in every case.
        EXPECT_EQ(r.err, "") << label;
    }
}

TEST(CliMapping, ParserTextsMapToUserTexts) {
    // Pins the parser library's wording: if it changes, these stop matching.
    struct Case {
        // These words go straight to parseArgs, so no process is needed. An exact name wins over
        // longer ones: "--from" is reported as lacking its argument although --from-mapping and
        // others begin the same way, while "--f" is ambiguous. A short option is named as typed,
        // but the unique prefix "--to" is reported under its full name, --toversion.
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--targ=x"},
         "--targ is not a unique prefix: --target, --targetencodepassword, --targetauthtype, "
         "--targetdb?"},
        {{"--from"}, "--from requires argument"},
        {{"-f"}, "-f requires argument"},
        {{"--rewrite=yes", "-f", "a", "-t", "b"}, "--rewrite must not have an argument"},
        {{"--f=x"},
         "--f is not a unique prefix: --fromlist, --from, --from-mapping, --fromencodepassword, "
         "--fromauthtype, --fromversion, --faketime, --filesize, --filterdb, --filterkey, "
         "--filterslots?"},
        {{"-f", "a", "-t", "b", "--to"}, "--toversion requires argument"},
    };
    for (const auto& c : cases) {
        ParseOutcome o = parseArgs(c.args);
        // An unmatched outcome carries the finished output, so the message, one line feed and the
        // usage section are compared as a single text.
        EXPECT_FALSE(o.matched);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, c.message + "\n" + usageSection()) << c.args[0];
    }
    // An empty result means there is no message for the user, which is why a plain mismatch prints
    // only the usage section.
    EXPECT_EQ(mapUsageError("Arguments did not match expected patterns"), "");
    EXPECT_EQ(mapUsageError("Unexpected argument: a, b"), "");
}

TEST(CliTable, EntriesAndDefaults) {
    ParseOutcome o = parseArgs({"-f", "10.0.0.1:7000", "-t", "t:1"});
    ASSERT_TRUE(o.matched) << o.out;
    // Given here or filled in by default: --from and --target come from the arguments, and the
    // other five values are checked one by one below.
    const std::set<std::string> texts = {"--from",    "--target",  "--sync-role", "--sync-parallel",
                                         "--pidfile", "--logfile", "--httpport"};
    // Bare words from the usage patterns get a boolean entry just like the switches, and are false
    // when not typed.
    const std::set<std::string> flags = {
        "--psync", "--rewrite", "--replacehashtag", "--pacluster", "str2", "str3\"", "2", "3\""};
    // An option that was not given and has no default holds std::monostate, which keeps it apart
    // from one given as empty text.
    const std::set<std::string> absent = {
        "--fromlist",     "--from-mapping",   "--fromencodepassword",
        "--fromauthtype", "--targetauthtype", "--password",
        "--ncpu",         "--parallel",       "--targetencodepassword",
        "--auth",         "--sockfile",       "--filesize",
        "--filterdb",     "--targetdb",       "--filterkey",
        "--fromversion",  "--toversion",      "--bigkeysize",
        "--filterslots"};
    // The three sets add up to 7 + 8 + 19 = 34. With the size equal and the loop below refusing
    // unknown keys, the table holds exactly these entries; neither check proves that alone.
    EXPECT_EQ(o.params.size(), texts.size() + flags.size() + absent.size());
    EXPECT_EQ(o.params.size(), 34u);
    for (const auto& [key, val] : o.params) {
        if (texts.count(key)) {
            EXPECT_TRUE(std::holds_alternative<std::string>(val)) << key;
        } else if (flags.count(key)) {
            // ASSERT and not EXPECT, because std::get on the next line would throw if the entry
            // held another type.
            ASSERT_TRUE(std::holds_alternative<bool>(val)) << key;
            EXPECT_FALSE(std::get<bool>(val)) << key;
        } else {
            EXPECT_TRUE(absent.count(key)) << "unexpected entry " << key;
            EXPECT_TRUE(std::holds_alternative<std::monostate>(val)) << key;
        }
    }
    EXPECT_EQ(textOf(o.params, "--sync-role"), "master");
    EXPECT_EQ(textOf(o.params, "--sync-parallel"), "1");
    EXPECT_EQ(textOf(o.params, "--pidfile"), "logs/shardherd.pid");
    EXPECT_EQ(textOf(o.params, "--logfile"), "logs/shardherd.log");
    EXPECT_EQ(textOf(o.params, "--httpport"), "16000");
    // These options are recognised on the command line but must not appear as parameters.
    EXPECT_EQ(o.params.count("--faketime") + o.params.count("--help") + o.params.count("--version"),
              0u);
}

TEST(CliTable, GivenValues) {
    struct Case {
        std::vector<std::string> args;
        std::string key;
        // The comparison covers the held type as well as the value, so an absent entry, false and
        // empty text are three different results. Strings are spelled out as std::string because a
        // bare literal can turn into bool when the variant also holds one.
        ParamValue want;
    } cases[] = {
        {{"-f", "a", "-t", "b"}, "--from", std::string("a")},
        {{"--from=", "-t", "b"}, "--from", std::string("")},
        {{"-fa", "-t", "b"}, "--from", std::string("a")},
        {{"-f", "a", "-tb"}, "--target", std::string("b")},
        {{"-f", "a", "-t", "b", "-P", "pw"}, "--password", std::string("pw")},
        {{"-f", "a", "-t", "b", "-n", "+8"}, "--ncpu", std::string("+8")},
        {{"-f", "a", "-t", "b", "-p", "3"}, "--parallel", std::string("3")},
        {{"-f", "a", "-t", "b", "-A", "x"}, "--auth", std::string("x")},
        {{"--fromlist=x,y", "-t", "b"}, "--fromlist", std::string("x,y")},
        {{"--fromlist=x", "-t", "b"}, "--from", std::monostate{}},
        {{"-f", "a", "-t", "b", "--filesize=1gb"}, "--filesize", std::string("1gb")},
        {{"-f", "a", "-t", "b", "--psync"}, "--psync", true},
        {{"-f", "a", "-t", "b", "--psy"}, "--psync", true},
        {{"-f", "a", "-t", "b", "2"}, "2", true},
        {{"-f", "a", "-t", "b", "str3\""}, "str3\"", true},
        {{"-f", "a", "-t", "b", "--filterkey", "a|b"}, "--filterkey", std::string("a|b")},
        {{"-t", "b", "-f", "a", "--sync-role", "slave"}, "--sync-role", std::string("slave")},
        {{"-f", "a", "-t", "b", "--from-mapping=m"}, "--from-mapping", std::string("m")},
        // An empty word after an option that takes a value is that value.
        {{"--fromlist=a:1", "--target=b:2", "-P", ""}, "--password", std::string("")},
        {{"--fromlist=a:1", "--target=b:2", "--password", ""}, "--password", std::string("")},
        {{"--fromlist=a:1", "--target=b:2", "--pass", ""}, "--password", std::string("")},
        {{"--fromlist=a:1", "-t", ""}, "--target", std::string("")},
        {{"-t", "", "--fromlist=a:1"}, "--target", std::string("")},
        {{"-f", "", "-t", "b"}, "--from", std::string("")},
        {{"-f", "a", "-t", "b", "-A", ""}, "--auth", std::string("")},
        {{"-f", "a", "-t", "b", "--from-mapping", ""}, "--from-mapping", std::string("")},
        {{"-f", "a", "-t", "b", "--sync-parallel", ""}, "--sync-parallel", std::string("")},
        {{"-f", "a", "-t", "b", "--filterkey", ""}, "--filterkey", std::string("")},
        // A word that looks like the parser's own stand-in stays what it is.
        {{"-f", "a", "-t", "b", "-P", "\x1f", "-A", ""}, "--password", std::string("\x1f")},
        {{"-f", "a", "-t", "b", "-P", "\x1f", "-A", ""}, "--auth", std::string("")},
    };
    for (const auto& c : cases) {
        ParseOutcome o = parseArgs(c.args);
        // Stops at the first case that does not match, because its table could lack the key and
        // at() would throw. The printed outcome is added to show why the parser refused the words.
        ASSERT_TRUE(o.matched) << c.key << "\n" << o.out;
        EXPECT_EQ(o.params.at(c.key), c.want) << c.key;
    }
}

// An empty value goes on to the checks and to the tool like any other value.
TEST(CliEmptyValue, ReachesTheChecksAndTheTool) {
    struct Case {
        std::vector<std::string> args;
        std::string logHas;    // in the manager's log
        std::string toolWord;  // a word the tool got; "" = the manager stops before any tool
    } cases[] = {
        {{"--from-mapping", ""}, "read file for --from-mapping error, open : No such file", ""},
        {{"-t", ""}, "", "--target="},
        {{"-P", ""}, "", "--password="},
        {{"--auth", ""}, "", "--auth="},
    };
    for (const auto& c : cases) {
        std::string label;
        for (const auto& a : c.args) label += a + " ";
        SCOPED_TRACE(label);
        TempDir dir;
        std::vector<std::string> argv = {SHARDHERD_BIN, "--fromlist=exit.a"};
        if (c.args[0] != "-t") argv.push_back("--target=b:2");
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string path = std::string(SHARDHERD_SOURCE_DIR) + "/tests/fixtures:" + getenv("PATH");
        BackgroundProcess m(argv, dir.path(), {"PATH=" + path});
        if (c.toolWord.empty()) {
            EXPECT_EQ(m.waitExit(std::chrono::seconds(30)), 1) << m.log();
            EXPECT_NE(m.log().find(c.logHas), std::string::npos) << m.log();
            continue;
        }
        ASSERT_TRUE(m.waitFor("please check... ", 1, std::chrono::seconds(30))) << m.log();
        std::string argvFile = readText(dir.path() + "/logs/shardherd.log.exit.a.argv");
        std::vector<std::string> words = nulSeparated(argvFile);
        EXPECT_NE(std::find(words.begin(), words.end(), c.toolWord), words.end()) << argvFile;
    }
}

// Any argument vector ends in a table or a printed outcome: never a crash, hang or escape.
TEST(CliRobustness, RandomArgumentVectors) {
    // The vocabulary mixes valid options, ambiguous prefixes and glued short options with the
    // signs of the usage grammar, such as brackets and bars, and with bytes that are not valid
    // UTF-8. Sequences close to correct ones get deeper into the parser than pure noise would.
    const std::vector<std::string> vocab = {"-f",
                                            "-t",
                                            "-P",
                                            "-n",
                                            "-p",
                                            "-A",
                                            "-h",
                                            "-",
                                            "--",
                                            "---",
                                            "-ft",
                                            "-tf",
                                            "--from",
                                            "--from=",
                                            "--fromlist=a,b",
                                            "--target=x",
                                            "--targ",
                                            "--t",
                                            "--psync",
                                            "--psync=",
                                            "--help=x",
                                            "--version",
                                            "--faketime=1",
                                            "2",
                                            "3\"",
                                            "str2",
                                            "str3\"",
                                            "--filterkey=",
                                            "--sockfile=s",
                                            "--filesize",
                                            "=",
                                            "--=x",
                                            "-=",
                                            "\xff\xfe",
                                            "",
                                            " ",
                                            "--sync-role",
                                            "[",
                                            "]",
                                            "(",
                                            ")",
                                            "|",
                                            "...",
                                            "<x>",
                                            "--ncpu=+8",
                                            "-nn",
                                            "-P-P",
                                            "--f",
                                            "--from-m=x"};
    // The seed is fixed and the standard defines the numbers mt19937 produces, so a failing round
    // can be repeated. Taking remainders also avoids the distribution classes, whose results
    // differ between libraries.
    std::mt19937 rng(12345);
    for (int i = 0; i < 800; ++i) {
        std::vector<std::string> args;
        // Gives 0 to 7 words, so the empty command line is covered too.
        int n = static_cast<int>(rng() % 8);
        for (int k = 0; k < n; ++k) {
            // About one word in five is made of 0 to 5 random bytes, which may include NUL; the
            // rest come from the vocabulary.
            if (rng() % 5 == 0) {
                std::string junk;
                for (int b = static_cast<int>(rng() % 6); b > 0; --b) {
                    junk.push_back(static_cast<char>(rng() % 256));
                }
                args.push_back(junk);
            } else {
                args.push_back(vocab[rng() % vocab.size()]);
            }
        }
        // Runs in the test process, so a crash or an escaping exception shows up as a failure
        // here.
        ParseOutcome o = parseArgs(args);
        // Must stay empty whether or not the words matched; bad input belongs in status and out.
        EXPECT_TRUE(o.error.empty()) << o.error;
        if (!o.matched) {
            // Without a match the caller needs something to print and a status to exit with: 0
            // after help or version, 1 after a usage error.
            EXPECT_TRUE(o.status == 0 || o.status == 1);
            EXPECT_FALSE(o.out.empty());
        }
    }
}
