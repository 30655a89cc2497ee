/*
 * Sorts the commands of a replication stream by what a copier does with them, finds their key
 * names and applies the key filter to them. keyPositions() and filterCommand() both read
 * kKeyRules: the first turns a rule into argument indexes, the second tests the keys at those
 * indexes and uses the same rule to decide whether refused ones can be cut out. Names are lowered
 * before each lookup, since the table is in lower case. Separately, a key arriving by
 * RESTORE-ASKING is recognised by isMoveArrival() and turned into a plain RESTORE by
 * arrivalAsRestore().
 */
#include "commands/stream_command.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "numbers.h"

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return out;
}

// A rule can give two groups of keys: the fixed range from first to last, and the keys counted by
// numkeysAt. ZUNIONSTORE uses both, its destination at 1 and its sources from 3 on, after the
// count at 2.
struct KeyRule {
    std::string_view name;
    int first;  // 0 = no keys
    int last;   // negative counts from the end (-1 = last argument)
    int step;
    int numkeysAt;     // > 0: keys follow this count argument (first is then the index after it)
    bool independent;  // trimming refused keys keeps the meaning for the rest
};

// Commands whose keys are not just the first argument. Anything else with arguments is
// taken to have its key first, which holds for the single-key write commands.
constexpr KeyRule kKeyRules[] = {
    {"del", 1, -1, 1, 0, true},          {"unlink", 1, -1, 1, 0, true},
    {"touch", 1, -1, 1, 0, true},        {"exists", 1, -1, 1, 0, true},
    {"mset", 1, -1, 2, 0, true},         {"msetnx", 1, -1, 2, 0, true},
    {"rename", 1, 2, 1, 0, false},       {"renamenx", 1, 2, 1, 0, false},
    {"smove", 1, 2, 1, 0, false},        {"lmove", 1, 2, 1, 0, false},
    {"blmove", 1, 2, 1, 0, false},       {"rpoplpush", 1, 2, 1, 0, false},
    {"brpoplpush", 1, 2, 1, 0, false},   {"copy", 1, 2, 1, 0, false},
    {"zrangestore", 1, 2, 1, 0, false},  {"geosearchstore", 1, 2, 1, 0, false},
    {"sinterstore", 1, -1, 1, 0, false}, {"sunionstore", 1, -1, 1, 0, false},
    {"sdiffstore", 1, -1, 1, 0, false},  {"pfmerge", 1, -1, 1, 0, false},
    {"bitop", 2, -1, 1, 0, false},       {"xgroup", 2, 2, 1, 0, false},
    {"zunionstore", 1, 1, 1, 2, false},  {"zinterstore", 1, 1, 1, 2, false},
    {"zdiffstore", 1, 1, 1, 2, false},   {"lmpop", 0, 0, 1, 1, false},
    {"blmpop", 0, 0, 1, 2, false},       {"zmpop", 0, 0, 1, 1, false},
    {"bzmpop", 0, 0, 1, 2, false},       {"eval", 0, 0, 1, 2, false},
    {"evalsha", 0, 0, 1, 2, false},      {"fcall", 0, 0, 1, 2, false},
    {"publish", 0, 0, 1, 0, false},      {"spublish", 0, 0, 1, 0, false},
    {"function", 0, 0, 1, 0, false},     {"script", 0, 0, 1, 0, false},
    {"swapdb", 0, 0, 1, 0, false},       {"select", 0, 0, 1, 0, false},
    {"ping", 0, 0, 1, 0, false},         {"multi", 0, 0, 1, 0, false},
    {"exec", 0, 0, 1, 0, false},         {"replconf", 0, 0, 1, 0, false},
    {"flushall", 0, 0, 1, 0, false},     {"flushdb", 0, 0, 1, 0, false},
};

const KeyRule* findKeyRule(std::string_view lname) {
    for (const auto& s : kKeyRules) {
        if (s.name == lname) return &s;
    }
    return nullptr;
}

}  // namespace

StreamCmd classifyCommand(const CommandArgs& argv) {
    // An empty command counts as a Ping, so nothing is applied for it and later code may read
    // argv[0].
    if (argv.empty()) return StreamCmd::Ping;
    std::string name = lower(argv[0]);
    if (name == "select") return StreamCmd::Select;
    if (name == "ping") return StreamCmd::Ping;
    if (name == "replconf") {
        return argv.size() > 1 && lower(argv[1]) == "getack" ? StreamCmd::Getack
                                                             : StreamCmd::Replconf;
    }
    if (name == "multi") return StreamCmd::Multi;
    if (name == "exec") return StreamCmd::Exec;
    if (name == "flushall" || name == "flushdb") return StreamCmd::Flush;
    return StreamCmd::Data;
}

std::vector<uint32_t> keyPositions(const CommandArgs& argv) {
    std::vector<uint32_t> pos;
    if (argv.size() < 2) return pos;
    std::string name = lower(argv[0]);
    const KeyRule* s = findKeyRule(name);
    const int argc = static_cast<int>(argv.size());
    auto addRange = [&](int first, int last, int step) {
        // For MSET a 1 b 2, argc is 5, so last -1 becomes 4 and step 2 yields 1 and 3, the keys
        // without their values. The i < argc bound matters for fixed rules such as RENAME's when
        // arguments are missing.
        if (last < 0) last = argc + last;
        for (int i = first; i <= last && i < argc; i += step)
            pos.push_back(static_cast<uint32_t>(i));
    };
    if (!s) {
        addRange(1, 1, 1);
    } else {
        if (s->first > 0) addRange(s->first, s->last, s->step);
        if (s->numkeysAt > 0 && s->numkeysAt < argc) {
            // Checked against the arguments there are before it is added to anything.
            auto n = parseInt64(argv[static_cast<size_t>(s->numkeysAt)]);
            // The arguments left after the count. EVAL script 5 k has argc 4 and its count at 2,
            // so room is 1 and only index 3 is taken; clamping before the cast also keeps a huge
            // count from overflowing int.
            int64_t room = argc - 1 - s->numkeysAt;
            if (n.ok() && n.value > 0) {
                int count = static_cast<int>(std::min(n.value, room));
                addRange(s->numkeysAt + 1, s->numkeysAt + count, 1);
            }
        }
    }
    if (name == "sort" || name == "sort_ro") {
        // SORT has no rule, so its source key at 1 was added above; the search starts after it
        // because that key may itself be named "store". SORT k LIMIT 0 5 STORE d gives 1 and 6.
        for (size_t i = 2; i + 1 < argv.size(); ++i) {
            if (lower(argv[i]) == "store") pos.push_back(static_cast<uint32_t>(i + 1));
        }
    }
    return pos;
}

FilterOutcome filterCommand(CommandArgs& argv, const KeyFilter& f) {
    if (!f.filtersKeys()) return FilterOutcome::Forward;
    std::vector<uint32_t> keys = keyPositions(argv);
    if (keys.empty()) return FilterOutcome::Forward;
    std::vector<size_t> refused;
    for (size_t k : keys) {
        if (!f.keyPasses(argv[k])) refused.push_back(k);
    }
    if (refused.empty()) return FilterOutcome::Forward;
    if (refused.size() == keys.size()) return FilterOutcome::Drop;
    const KeyRule* s = findKeyRule(lower(argv[0]));
    // A command without a rule can still get here with two keys, as SORT with STORE does, and is
    // not split.
    if (!s || !s->independent) return FilterOutcome::Mixed;
    // Each refused key takes its value along (MSET's step is 2).
    std::vector<bool> keep(argv.size(), true);
    // Dropping b from MSET a 1 b 2 clears indexes 3 and 4 and leaves MSET a 1. The bound on k + j
    // covers a last key that came without its value.
    for (size_t k : refused) {
        for (int j = 0; j < s->step && k + static_cast<size_t>(j) < argv.size(); ++j) {
            keep[k + static_cast<size_t>(j)] = false;
        }
    }
    argv.keepOnly(keep);
    return FilterOutcome::Trimmed;
}

bool isMoveArrival(const CommandArgs& argv) {
    return argv.size() >= 4 && lower(argv[0]) == "restore-asking";
}

// The key arrives with its value as the giving master last had it; the target may hold an
// older one, from the giving shard's copy.
CommandArgs arrivalAsRestore(const CommandArgs& argv) {
    CommandArgs out{"RESTORE"};
    bool replace = false;
    for (size_t i = 1; i < argv.size(); ++i) {
        out.push_back(argv[i]);
        // Options begin at 4, after key, TTL and serialized value; a key that happens to be named
        // "replace" must not pass for the option, or RESTORE would fail on a key the target
        // already holds.
        if (i >= 4 && lower(argv[i]) == "replace") replace = true;
    }
    if (!replace) out.push_back("REPLACE");
    return out;
}
