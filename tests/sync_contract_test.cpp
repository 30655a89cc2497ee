#include "sync_contract.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "cli.h"
#include "cli/options.h"
#include "command.h"
#include "support/proc.h"

namespace {

std::set<std::string> vocabulary() {
    std::set<std::string> out;
    for (const ToolOption& o : kToolOptions) out.insert(std::string(o.name));
    return out;
}

// The table the manager's parser gives for a seed-mode command line.
ParamMap seedTable() {
    ParseOutcome o = parseArgs({"-f", "10.0.0.1:7000", "-t", "10.0.0.9:6379"});
    EXPECT_TRUE(o.matched) << o.out << o.error;
    return o.params;
}

// Every name the usage text offers: the long options written anywhere in it, and the entries
// (command words included) its pattern puts in the table.
std::set<std::string> offeredByUsage() {
    std::set<std::string> out;
    const std::string usage(kUsage);
    const std::regex longOption("--[a-z][a-z-]*");
    for (auto it = std::sregex_iterator(usage.begin(), usage.end(), longOption);
         it != std::sregex_iterator(); ++it) {
        out.insert(it->str());
    }
    for (const auto& [name, value] : seedTable()) out.insert(name);
    return out;
}

}  // namespace

TEST(SyncContract, VocabularyMatchesTheManagersUsage) {
    // Steer the manager only, or never reach the table.
    const std::set<std::string> notHandedOn = {"--fromlist",      "--sync-role", "--from-mapping",
                                               "--sync-parallel", "--help",      "--version",
                                               "--faketime"};
    const std::set<std::string> offered = offeredByUsage();
    const std::set<std::string> known = vocabulary();
    EXPECT_EQ(known.size(), std::size(kToolOptions)) << "a name listed twice";
    for (const std::string& name : offered) {
        if (!notHandedOn.count(name)) {
            EXPECT_TRUE(known.count(name)) << name << " is offered but the tool does not know it";
        }
    }
    for (const std::string& name : known) {
        EXPECT_TRUE(offered.count(name)) << name << " is known but the manager never offers it";
    }
}

// The parser's table says how each name is written; the vocabulary must say the same.
TEST(SyncContract, KindsMatchTheManagersTable) {
    for (const auto& [name, value] : seedTable()) {
        const ToolOption* o = findToolOption(name);
        if (o == nullptr) continue;
        SCOPED_TRACE(name);
        bool isFlag = std::holds_alternative<bool>(value);
        EXPECT_EQ(o->kind == ToolOptionKind::Value, !isFlag);
        EXPECT_EQ(o->kind == ToolOptionKind::Word, name.rfind("-", 0) != 0);
    }
    std::set<std::string> secrets;
    for (const ToolOption& o : kToolOptions) {
        if (o.secret) secrets.insert(std::string(o.name));
    }
    EXPECT_EQ(secrets, (std::set<std::string>{"--password", "--auth", "--fromencodepassword",
                                              "--targetencodepassword"}));
}

// Whatever the manager hands on, with every option set, the tool takes as the shell gives it.
TEST(SyncContract, TheToolTakesEveryWordTheManagerBuilds) {
    ParamMap m = seedTable();
    for (const auto& [name, value] : ParamMap(m)) {
        const ToolOption* o = findToolOption(name);
        if (o == nullptr || name == "--from" || name == "--httpport") continue;
        if (o->kind != ToolOptionKind::Value) {
            m[name] = true;
        } else if (name == "--filterdb" || name == "--targetdb" || name == "--filterslots") {
            m[name] = std::string("1|2").substr(0, name == "--filterslots" ? 3 : 1);
        } else if (name == "--filesize") {
            m[name] = std::string("64mb");
        } else if (name == "--bigkeysize") {
            m[name] = std::string("524288000");  // the manager's own upper bound
        } else {
            m[name] = "it's " + name;
        }
    }
    Context ctx;
    ctx.baseHttpPort = 16000;
    Node shard;
    shard.Addr = "10.0.0.2:7001";
    shard.SlotRange = "0-5460";
    testing::internal::CaptureStderr();
    CmdParam cmd = constructCmdParam(m, shard, ctx);
    testing::internal::GetCapturedStderr();
    // The shell prints each word the tool would get, NUL-separated.
    std::string line = cmd.syncOneCmdStr;
    line.replace(0, std::string("quorel sync").size(), "printf '%s\\0'");
    ProcResult r = runProcess({"/bin/bash", "-c", line});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> words;
    for (size_t start = 0, nul; (nul = r.out.find('\0', start)) != std::string::npos;
         start = nul + 1) {
        words.push_back(r.out.substr(start, nul - start));
    }
    auto parsed = parseSyncArgs(words);
    ASSERT_TRUE(parsed.ok()) << parsed.err.msg << "\n" << cmd.syncOneCmdStr;
    EXPECT_EQ(parsed.value.from, "10.0.0.2:7001");
    EXPECT_EQ(parsed.value.password, "it's --password");
    EXPECT_EQ(parsed.value.bigkeysize, 524288000u);
    EXPECT_EQ(parsed.value.httpPort, 16000);
    EXPECT_EQ(parsed.value.filterslots, (std::vector<uint16_t>{1, 2}));
    EXPECT_TRUE(parsed.value.psync);
    // The options it only names reached it too: --ncpu to --pacluster but --bigkeysize, and the
    // four bare words (--faketime is never in the manager's table).
    EXPECT_EQ(parsed.value.ignored.size(), 14u);
}
