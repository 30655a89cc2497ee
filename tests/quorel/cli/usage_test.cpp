// Help and version on standard output with status 0, and the usage error beside them.

#include "cli/usage.h"

#include <gtest/gtest.h>

#include "support/proc.h"
#include "version.h"

namespace {

using Args = std::vector<std::string>;

// rfind limited to position 0 can match only at the very start, so the rest of a long help text is
// never searched. An empty p matches every string, so a row with an empty expectation passes this
// check whatever was printed.
bool startsWith(const std::string& s, const std::string& p) {
    return s.rfind(p, 0) == 0;
}

}  // namespace

// Which text a command line asks for: the sub-command's own help, both, the version, or none.
TEST(QuorelUsage, HelpAndVersionTexts) {
    // Compared whole below, newline included, so any extra line or word printed with the version
    // fails the test.
    const std::string version = std::string("quorel ") + kProjectVersion + "\n";
    struct Case {
        Args args;
        // One flag for each usage line. Both values are checked, so a row with a single true also
        // proves that the other three usage lines are absent.
        bool sync, verify, cutover, cleanup;
    } cases[] = {
        {{"--help"}, true, true, true, true},
        {{"sync", "--help"}, true, false, false, false},
        {{"sync", "--from=a:1", "--help"}, true, false, false, false},
        {{"verify", "--help"}, false, true, false, false},
        {{"cutover", "--help"}, false, false, true, false},
        {{"cleanup", "--target=a:1", "--help"}, false, false, false, true},
        {{"--bogus", "--help"}, true, true, true, true},
        {{"--help", "--version"}, true, true, true, true},
    };
    for (const auto& c : cases) {
        auto text = helpOrVersion(c.args);
        // Stops the test here, since the lines below dereference text.
        ASSERT_TRUE(text) << c.args.back();
        EXPECT_EQ(text->find("usage: quorel sync") != std::string::npos, c.sync) << *text;
        EXPECT_EQ(text->find("usage: quorel verify") != std::string::npos, c.verify) << *text;
        EXPECT_EQ(text->find("usage: quorel cutover") != std::string::npos, c.cutover) << *text;
        EXPECT_EQ(text->find("usage: quorel cleanup") != std::string::npos, c.cleanup) << *text;
        EXPECT_EQ(text->back(), '\n');
    }
    // The first argument decides about --version: words after it are ignored, while "sync
    // --version" in the loop below gives no text. "--help --version" in the table gives the help.
    EXPECT_EQ(helpOrVersion({"--version"}), version);
    EXPECT_EQ(helpOrVersion({"--version", "extra"}), version);
    // In "--password=--help" the word is part of an option's value. Taking it for a request would
    // print help in place of running the command.
    for (const Args& none : {Args{}, Args{"sync", "--from=a:1", "--target=b:1"},
                             Args{"sync", "--version"}, Args{"verify", "--password=--help"}}) {
        // back() on an empty vector is undefined, and the first row is empty.
        EXPECT_FALSE(helpOrVersion(none)) << (none.empty() ? "" : none.back());
    }
}

// The built program: the texts reach standard output with status 0; what it cannot read ends
// it with status 2 and one line on standard error.
TEST(QuorelUsage, ExitStatuses) {
    struct Case {
        Args args;
        int status;
        // Both are prefixes, so a row needs only the start of a long text. The version row spells
        // out the whole line.
        std::string out, err;
    } cases[] = {
        {{"--help"}, 0, "usage: quorel sync", ""},
        {{"sync", "--help"}, 0, "usage: quorel sync", ""},
        {{"verify", "--help"}, 0, "usage: quorel verify", ""},
        {{"--version"}, 0, std::string("quorel ") + kProjectVersion + "\n", ""},
        {{}, 2, "", "quorel: usage: quorel sync|verify"},
        {{"--bogus"}, 2, "", "quorel: usage: quorel sync|verify"},
        {{"sync", "--version"}, 2, "", "quorel sync: unknown option --version"},
        {{"verify", "--from=a:1", "--target=b:1", "--bogus"},
         2,
         "",
         "quorel verify: unknown option --bogus"},
        {{"cutover", "--from=a:1", "--target=b:1", "--rewrite"},
         2,
         "",
         "quorel cutover: unknown option --rewrite"},
        {{"cutover", "--from=a:1", "--target=b:1", "--pause=0"}, 2, "", "quorel cutover: invalid"},
        {{"cleanup", "--from=a:1"}, 2, "", "quorel cleanup: missing --target"},
        {{"cleanup", "--target=b:1", "--cluster"}, 2, "", "quorel cleanup: unknown option"},
    };
    for (const auto& c : cases) {
        // The program itself comes first, then the row's arguments; the row {} therefore runs it
        // with none.
        Args argv = {QUOREL_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ProcResult r = runProcess(argv);
        std::string what = c.args.empty() ? "(none)" : c.args.back();
        // The expected errors begin at "quorel", so the prefix is compared with the text
        // stripStamps() returns, not with the raw output.
        std::string err = stripStamps(r.err);
        EXPECT_EQ(r.status, c.status) << what << "\n" << err;
        EXPECT_TRUE(startsWith(r.out, c.out)) << what << "\n" << r.out;
        EXPECT_TRUE(startsWith(err, c.err)) << what << "\n" << err;
        // An empty prefix accepts any text, so silence on standard error needs its own check, made
        // on the raw output.
        if (c.status == 0) {
            EXPECT_EQ(r.err, "") << what;
        }
    }
}
