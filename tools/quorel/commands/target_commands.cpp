/*
 * Tells which commands a target runs, from one of two sources that listed_ chooses between. After
 * fromCommandReply() the target's own list decides, by name, subcommand and argument count;
 * otherwise only the names in missing_ are refused, so an unknown command counts as present. Names
 * are stored and looked up in lower case.
 */
#include "commands/target_commands.h"

#include "snapshot/rdb_format.h"

namespace {

// Commands a newer source's stream carries, with the first release of each engine that runs
// them (major * 100 + minor; 0: none).
struct LaterCommand {
    std::string_view name;
    int redis;
    int valkey;
};

constexpr LaterCommand kLaterCommands[] = {
    {"hexpire", 704, 900},    {"hpexpire", 704, 900}, {"hexpireat", 704, 900},
    {"hpexpireat", 704, 900}, {"hpersist", 704, 900}, {"hpexpiretime", 704, 900},
    {"hsetex", 800, 900},     {"hgetex", 800, 900},   {"hgetdel", 800, 900},
    {"vadd", 800, 0},         {"vrem", 800, 0},       {"vsetattr", 800, 0},
    {"msetex", 0, 900},       {"delifeq", 0, 900},
};

// An entry's name and arity; false for an entry that is no command.
bool nameAndArity(const Reply& e, std::string& name, int& arity) {
    if (e.type != Reply::Type::Array || e.elements.size() < 2) return false;
    const Reply& n = e.elements[0];
    const Reply& a = e.elements[1];
    if ((n.type != Reply::Type::Bulk && n.type != Reply::Type::Status) || n.str.empty())
        return false;
    if (a.type != Reply::Type::Integer) return false;
    name = lowerName(n.str);
    arity = static_cast<int>(a.integer);
    return true;
}

// argc includes the command's name. A positive arity is an exact count, a negative one a minimum:
// 2 allows just 2, -3 allows 3 or more. Zero sets no limit.
bool arityAllows(int arity, size_t argc) {
    if (arity >= 0) return arity == 0 || argc == static_cast<size_t>(arity);
    return argc >= static_cast<size_t>(-arity);
}

}  // namespace

std::string lowerName(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

Result<TargetCommands> TargetCommands::fromCommandReply(const Reply& r) {
    TargetCommands t;
    if (r.type != Reply::Type::Array || r.elements.empty())
        return {t, Error{"the answer to COMMAND lists no command"}};
    for (const Reply& e : r.elements) {
        std::string name;
        int arity = 0;
        if (!nameAndArity(e, name, arity)) continue;
        t.arity_[name] = arity;
        if (e.elements.size() < 10 || e.elements[9].type != Reply::Type::Array) continue;
        for (const Reply& sub : e.elements[9].elements) {
            std::string subName;
            int subArity = 0;
            if (!nameAndArity(sub, subName, subArity)) continue;
            t.arity_[subName] = subArity;
            // Marked only once a subcommand was read, since takes() refuses a container's
            // subcommands that are not in arity_.
            t.containers_.insert(name);
        }
    }
    if (t.arity_.empty()) return {t, Error{"the answer to COMMAND lists no command"}};
    // setIfeq_ keeps its default of true on this path, until setSetIfeq() says otherwise.
    t.listed_ = true;
    return {std::move(t), {}};
}

TargetCommands TargetCommands::fromRelease(std::string_view engine, std::string_view release) {
    TargetCommands t;
    const int at = releaseNumber(release);
    const bool valkey = engine == "valkey";
    // With an unreadable release or another engine, missing_ stays empty and nothing is held back.
    // An empty engine name is judged as Redis.
    if (at == 0 || (!valkey && !engine.empty() && engine != "redis")) return t;
    for (const LaterCommand& c : kLaterCommands) {
        const int since = valkey ? c.valkey : c.redis;
        // For Redis at 704, hexpire stays available, while hsetex (800) and msetex (0, in no
        // release) become missing.
        if (since == 0 || at < since) t.missing_.insert(std::string(c.name));
    }
    t.setIfeq_ = valkey && at >= 801;
    return t;
}

bool TargetCommands::has(std::string_view name) const {
    const std::string n = lowerName(name);
    if (!listed_) return missing_.count(n) == 0;
    return arity_.count(n) != 0;
}

bool TargetCommands::takes(const CommandArgs& argv) const {
    if (argv.empty()) return false;
    if (!listed_) return has(argv[0]);
    const std::string name = lowerName(argv[0]);
    auto it = arity_.find(name);
    if (it == arity_.end() || !arityAllows(it->second, argv.size())) return false;
    if (argv.size() < 2 || containers_.count(name) == 0) return true;
    // XGROUP CREATE s g 0 is looked up as "xgroup|create" with a count of 5, as a subcommand's
    // arity includes the container's name too.
    auto sub = arity_.find(name + "|" + lowerName(argv[1]));
    return sub != arity_.end() && arityAllows(sub->second, argv.size());
}
