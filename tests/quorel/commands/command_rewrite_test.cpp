// A command of the stream fitted to the commands each target release runs: the newer hash,
// string and expiry commands rewritten into ones the target has, expiries it cannot hold counted,
// and commands it lacks refused, each decided before anything is sent.

#include "commands/command_rewrite.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Args = std::vector<std::string>;

// Each release stands for a different set of abilities. 7.0 has no field expiry; 7.4 has it but
// lacks HSETEX; 8.0 has HSETEX but not MSETEX.
const TargetCommands kRedis70 = TargetCommands::fromRelease("redis", "7.0.15");
const TargetCommands kRedis74 = TargetCommands::fromRelease("redis", "7.4.1");
const TargetCommands kRedis80 = TargetCommands::fromRelease("redis", "8.0.6");
// Valkey 8.1 takes SET with IFEQ but has no field expiry. 9.1 has field expiry, HSETEX and MSETEX,
// but not the vector commands, so VADD is refused there.
const TargetCommands kValkey81 = TargetCommands::fromRelease("valkey", "8.1.1");
const TargetCommands kValkey91 = TargetCommands::fromRelease("valkey", "9.1.2");

// Joins the words with single spaces and no quoting, which is enough because no word compared in
// these tables contains a space.
std::string text(const CommandArgs& c) {
    std::string out;
    for (size_t i = 0; i < c.size(); ++i) {
        if (i) out += ' ';
        out.append(c[i]);
    }
    return out;
}

// The rewritten commands, one line each; the kept expiry script's text is shortened to EVAL.
std::vector<std::string> lines(const CommandRewrite& r) {
    std::vector<std::string> out;
    for (const CommandArgs& c : r.commands) {
        std::string t = text(c);
        // "EVAL " is 5 characters, so 5 plus the script's length is where the space after the
        // script stands. With a script "S", "EVAL S 1 k f 1.5" is cut at 6 and becomes "EVAL
        // <script> 1 k f 1.5". The table then doesn't depend on the script's wording.
        if (c.size() > 1 && c[0] == "EVAL") t = "EVAL <script>" + t.substr(5 + c[1].size());
        out.push_back(t);
    }
    return out;
}

// These three helpers build replies by hand, so a COMMAND answer can be tested without a server.
Reply bulk(std::string s) {
    Reply r;
    r.type = Reply::Type::Bulk;
    r.str = std::move(s);
    return r;
}

Reply number(int64_t n) {
    Reply r;
    r.type = Reply::Type::Integer;
    r.integer = n;
    return r;
}

Reply array(std::vector<Reply> elements) {
    Reply r;
    r.type = Reply::Type::Array;
    r.elements = std::move(elements);
    return r;
}

// A COMMAND entry as 7.0 gives it: ten fields, the subcommands last.
Reply entry(const std::string& name, int arity, std::vector<Reply> subcommands = {}) {
    // Name and arity, seven empty arrays and the subcommands make the ten fields. A positive arity
    // is the exact word count with the command's name included; a negative one is the minimum, so
    // -3 means three words or more.
    std::vector<Reply> e = {bulk(name), number(arity)};
    for (int i = 0; i < 7; ++i) e.push_back(array({}));
    e.push_back(array(std::move(subcommands)));
    return array(std::move(e));
}

}  // namespace

// The same command is tried against several targets, so the rows for HSETEX show each step down:
// sent as it is, split into HSET and HPEXPIREAT, then HSET alone with the lost expiries counted.
TEST(QuorelCommandRewrite, NewerCommandsForEachRelease) {
    const std::string at = "1900000000000";
    struct Case {
        // Names and options match in any letter case. Position matters too: in "SET k IFEQ PXAT 5"
        // the word IFEQ is the value, so the command stays unchanged.
        Args argv;
        const TargetCommands* target;
        // Unsupported also covers a command that can't be read for rewriting, such as two fields
        // announced and one given, or "soon" as a time.
        RewriteKind kind;
        // Filled only for Rewritten. Conditions such as FNX, XX and IFEQ are gone from these
        // commands: a write reaches the stream after the source has carried it out, so testing it
        // again on the target could wrongly drop it.
        std::vector<std::string> commands;
        // Counts fields, not commands: HSETEX or HPEXPIREAT with two fields gives 2 on a target
        // without field expiry. HPERSIST gives 0, since it sets no expiry that could be lost.
        uint64_t ttlsDropped;
    } cases[] = {
        {{"HSETEX", "k", "PXAT", at, "FIELDS", "2", "a", "1", "b", "2"},
         &kRedis80,
         RewriteKind::Unchanged,
         {},
         0},
        {{"HSETEX", "k", "PXAT", at, "FIELDS", "2", "a", "1", "b", "2"},
         &kValkey91,
         RewriteKind::Unchanged,
         {},
         0},
        {{"HSETEX", "k", "PXAT", at, "FIELDS", "2", "a", "1", "b", "2"},
         &kRedis74,
         RewriteKind::Rewritten,
         {"HSET k a 1 b 2", "HPEXPIREAT k " + at + " FIELDS 2 a b"},
         0},
        {{"HSETEX", "k", "PXAT", at, "FIELDS", "2", "a", "1", "b", "2"},
         &kRedis70,
         RewriteKind::Rewritten,
         {"HSET k a 1 b 2"},
         2},
        {{"hsetex", "k", "pxat", at, "fields", "1", "a", "1"},
         &kValkey81,
         RewriteKind::Rewritten,
         {"HSET k a 1"},
         1},
        {{"HSETEX", "k", "FNX", "EX", "100", "FIELDS", "1", "a", "1"},
         &kRedis74,
         RewriteKind::Rewritten,
         {"HSET k a 1", "HPEXPIREAT k 101000 FIELDS 1 a"},
         0},
        {{"HSETEX", "k", "KEEPTTL", "FIELDS", "1", "f", "1.5"},
         &kRedis74,
         RewriteKind::Rewritten,
         {"EVAL <script> 1 k f 1.5"},
         0},
        {{"HSETEX", "k", "KEEPTTL", "FIELDS", "1", "f", "1.5"},
         &kRedis70,
         RewriteKind::Rewritten,
         {"HSET k f 1.5"},
         0},
        {{"HSETEX", "k", "FIELDS", "1", "a", "1"},
         &kRedis74,
         RewriteKind::Rewritten,
         {"HSET k a 1"},
         0},
        {{"HSETEX", "k", "PXAT", at, "FIELDS", "2", "a", "1"},
         &kRedis74,
         RewriteKind::Unsupported,
         {},
         0},
        {{"HSETEX", "k", "PXAT", "soon", "FIELDS", "1", "a", "1"},
         &kRedis74,
         RewriteKind::Unsupported,
         {},
         0},
        {{"HPEXPIREAT", "k", at, "FIELDS", "2", "a", "b"},
         &kRedis74,
         RewriteKind::Unchanged,
         {},
         0},
        {{"HPEXPIREAT", "k", at, "FIELDS", "2", "a", "b"}, &kRedis70, RewriteKind::Skipped, {}, 2},
        {{"HPERSIST", "k", "FIELDS", "1", "a"}, &kValkey81, RewriteKind::Skipped, {}, 0},
        {{"HGETDEL", "k", "FIELDS", "2", "a", "b"},
         &kRedis74,
         RewriteKind::Rewritten,
         {"HDEL k a b"},
         0},
        {{"HGETDEL", "k", "FIELDS", "2", "a", "b"}, &kRedis80, RewriteKind::Unchanged, {}, 0},
        {{"MSETEX", "2", "a", "1", "b", "2", "PXAT", at},
         &kRedis80,
         RewriteKind::Rewritten,
         {"SET a 1 PXAT " + at, "SET b 2 PXAT " + at},
         0},
        {{"MSETEX", "2", "a", "1", "b", "2"},
         &kRedis70,
         RewriteKind::Rewritten,
         {"MSET a 1 b 2"},
         0},
        {{"MSETEX", "1", "a", "1", "XX", "KEEPTTL"},
         &kValkey81,
         RewriteKind::Rewritten,
         {"SET a 1 KEEPTTL"},
         0},
        {{"MSETEX", "3", "a", "1"}, &kRedis80, RewriteKind::Unsupported, {}, 0},
        {{"MSETEX", "2", "a", "1", "b", "2", "PXAT", at},
         &kValkey91,
         RewriteKind::Unchanged,
         {},
         0},
        {{"SET", "k", "v", "IFEQ", "old"}, &kRedis80, RewriteKind::Rewritten, {"SET k v"}, 0},
        {{"SET", "k", "v", "PXAT", "5", "ifeq", "old"},
         &kRedis70,
         RewriteKind::Rewritten,
         {"SET k v PXAT 5"},
         0},
        {{"SET", "k", "IFEQ", "PXAT", "5"}, &kRedis70, RewriteKind::Unchanged, {}, 0},
        {{"SET", "k", "v", "IFEQ", "old"}, &kValkey81, RewriteKind::Unchanged, {}, 0},
        {{"VADD", "k", "VALUES", "1", "0.5", "e"}, &kRedis80, RewriteKind::Unchanged, {}, 0},
        {{"VADD", "k", "VALUES", "1", "0.5", "e"}, &kValkey91, RewriteKind::Unsupported, {}, 0},
        {{"INCR", "k"}, &kRedis70, RewriteKind::Unchanged, {}, 0},
    };
    for (const auto& c : cases) {
        // 1000 is the current time in milliseconds. A relative expiry is made absolute from it: EX
        // 100 is 100000 ms, plus 1000 gives the 101000 in the HPEXPIREAT row. Times given with
        // PXAT are kept as they are.
        CommandRewrite r = rewriteForTarget(CommandArgs(c.argv), *c.target, 1000);
        SCOPED_TRACE(text(CommandArgs(c.argv)) + ": " + r.how);
        EXPECT_EQ(r.kind, c.kind);
        // For Unchanged, Skipped and Unsupported this proves the list is empty, so no command is
        // offered for sending by mistake.
        EXPECT_EQ(lines(r), c.commands);
        EXPECT_EQ(r.fieldTtlsDropped, c.ttlsDropped);
        // Whatever is altered, skipped or refused must say how.
        if (c.kind != RewriteKind::Unchanged) {
            EXPECT_FALSE(r.how.empty());
        }
    }
}

// A script keeps the expiries of a thousand fields at most, so more go in several.
TEST(QuorelCommandRewrite, KeptExpiriesInBoundedScripts) {
    // KEEPTTL on a target with field expiry is what leads to the script: a plain HSET would clear
    // the fields' expiries. On 7.0 the table above expects a plain HSET instead.
    Args argv{"HSETEX", "k", "KEEPTTL", "FIELDS", "2500"};
    for (int i = 0; i < 2500; ++i) {
        argv.push_back(std::string("f").append(std::to_string(i)));
        argv.push_back("v");
    }
    CommandRewrite r = rewriteForTarget(CommandArgs(argv), kRedis74, 0);
    ASSERT_EQ(r.kind, RewriteKind::Rewritten);
    // 2500 fields at 1000 a script make 1000, 1000 and 500. ASSERT, because commands[2] is read
    // below.
    ASSERT_EQ(r.commands.size(), 3u);
    size_t fields = 0;
    for (const CommandArgs& c : r.commands) {
        EXPECT_EQ(c[0], "EVAL");
        EXPECT_EQ(c[2], "1");
        EXPECT_EQ(c[3], "k");
        // Four words come first (EVAL, the script, the key count and the key), then field and
        // value in pairs. A full script has 2004 words, which gives 1000 fields.
        fields += (c.size() - 4) / 2;
    }
    EXPECT_EQ(fields, 2500u);
    // Word 4 is the first field. With the total above, this shows that the last script starts
    // after the first 2000 fields and that the order is kept.
    EXPECT_EQ(r.commands[2][4], "f2000");
}

// From the target's own list: a command by name and argument count, a subcommand where the
// target lists them; knowing nothing of the target, everything goes as it comes.
TEST(QuorelCommandRewrite, ByTheTargetsOwnList) {
    // A subcommand is listed under its full name, "xgroup|create", with an arity that counts both
    // words: XGROUP CREATE s g 0 has five and meets -5. VADD is in upper case here and looked up
    // in lower case below, so letter case must not matter.
    Reply list = array({entry("get", 2), entry("set", -3), entry("hset", -4),
                        entry("xgroup", -2, {entry("xgroup|create", -5)}), entry("VADD", -5)});
    auto t = TargetCommands::fromCommandReply(list);
    ASSERT_TRUE(t.ok()) << t.err.msg;
    EXPECT_TRUE(t.value.listed());
    EXPECT_TRUE(t.value.has("vadd"));
    // None of the listed commands sets a field's expiry. That is why HPEXPIREAT is skipped below
    // while the equally unlisted FOO is refused: losing an expiry is tolerated, losing a write is
    // not.
    EXPECT_FALSE(t.value.hasFieldExpiry());
    struct Case {
        Args argv;
        RewriteKind kind;
    } cases[] = {
        {{"GET", "k"}, RewriteKind::Unchanged},
        {{"GET", "k", "extra"}, RewriteKind::Unsupported},
        {{"XGROUP", "CREATE", "s", "g", "0"}, RewriteKind::Unchanged},
        {{"XGROUP", "CREATECONSUMER", "s", "g", "c"}, RewriteKind::Unsupported},
        {{"FOO", "k"}, RewriteKind::Unsupported},
        {{"HPEXPIREAT", "k", "1", "FIELDS", "1", "a"}, RewriteKind::Skipped},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rewriteForTarget(CommandArgs(c.argv), t.value, 0).kind, c.kind) << c.argv[0];

    // An empty list, a reply that is no array and an entry that is no array are all errors. Taken
    // as a real list, an empty one would make the target seem to lack every command.
    EXPECT_FALSE(TargetCommands::fromCommandReply(array({})).ok());
    EXPECT_FALSE(TargetCommands::fromCommandReply(bulk("no list")).ok());
    EXPECT_FALSE(TargetCommands::fromCommandReply(array({bulk("get")})).ok());

    // Built without a list or a release, so there is nothing to judge by, and even the made-up FOO
    // goes through.
    TargetCommands unknown;
    for (const Args& a : {Args{"FOO", "k"}, Args{"SET", "k", "v", "IFEQ", "x"}})
        EXPECT_EQ(rewriteForTarget(CommandArgs(a), unknown, 0).kind, RewriteKind::Unchanged);
    // An engine that isn't known counts as having HSETEX, so the command isn't parsed and passes
    // although its arguments are incomplete. For Redis 7.4, a malformed HSETEX is refused in the
    // table above.
    EXPECT_EQ(rewriteForTarget(CommandArgs(Args{"HSETEX", "k"}),
                               TargetCommands::fromRelease("keydb", "6.3.4"), 0)
                  .kind,
              RewriteKind::Unchanged);
}
