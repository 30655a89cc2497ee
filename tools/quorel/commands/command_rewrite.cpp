#include "commands/command_rewrite.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "numbers.h"

namespace {

// The fields one script call keeps the expiry of: Lua unpacks its arguments on a bounded stack.
constexpr size_t kScriptFields = 1000;

// Reads each field's expiry, sets the fields, then gives back the expiries they had.
constexpr std::string_view kKeepTtlScript =
    "local n = #ARGV / 2 local f = {} for i = 1, n do f[i] = ARGV[2 * i - 1] end "
    "local t = redis.call('HPEXPIRETIME', KEYS[1], 'FIELDS', n, unpack(f)) "
    "redis.call('HSET', KEYS[1], unpack(ARGV)) "
    "for i = 1, n do if t[i] > 0 then "
    "redis.call('HPEXPIREAT', KEYS[1], t[i], 'FIELDS', 1, f[i]) end end return n";

// When fields or keys are to expire: not at all (their expiry removed), at a time, or as before.
struct Expiry {
    enum class Kind { None, At, Keep };
    Kind kind = Kind::None;
    int64_t atMs = 0;
};

// An expiry option at argv[i] (EX, PX, EXAT, PXAT with a number, or KEEPTTL), i moved past it;
// nullopt when argv[i] is none, an error when its number is no number.
Result<std::optional<Expiry>> expiryAt(const CommandArgs& argv, size_t& i, int64_t nowMs) {
    const std::string opt = lowerName(argv[i]);
    if (opt == "keepttl") {
        ++i;
        return {Expiry{Expiry::Kind::Keep, 0}, {}};
    }
    int64_t scale = 0;
    bool relative = false;
    if (opt == "ex" || opt == "exat") scale = 1000;
    if (opt == "px" || opt == "pxat") scale = 1;
    relative = opt == "ex" || opt == "px";
    if (scale == 0) return {std::nullopt, {}};
    if (i + 1 >= argv.size()) return {std::nullopt, Error{opt + " without its time"}};
    auto n = parseInt64(argv[i + 1]);
    if (!n.ok() || n.value < 0 || n.value > INT64_MAX / 1000)
        return {std::nullopt, Error{opt + " with a time that is no time"}};
    i += 2;
    return {Expiry{Expiry::Kind::At, n.value * scale + (relative ? nowMs : 0)}, {}};
}

CommandRewrite unsupported(std::string how) {
    return {RewriteKind::Unsupported, {}, 0, std::move(how)};
}

CommandArgs hset(const CommandArgs& argv, size_t firstField) {
    CommandArgs out{"HSET", argv[1]};
    for (size_t i = firstField; i < argv.size(); ++i) out.push_back(argv[i]);
    return out;
}

// EVAL of the script above for the fields from `from`, at most kScriptFields of them.
CommandArgs keepTtlScript(const CommandArgs& argv, size_t from) {
    CommandArgs out{"EVAL", kKeepTtlScript, "1", argv[1]};
    const size_t end = std::min(argv.size(), from + 2 * kScriptFields);
    for (size_t i = from; i < end; ++i) out.push_back(argv[i]);
    return out;
}

// HSETEX key [FNX|FXX|NX|XX] [EX|PX|EXAT|PXAT time|KEEPTTL] FIELDS n field value ...
CommandRewrite rewriteHsetex(const CommandArgs& argv, const TargetCommands& t, int64_t nowMs) {
    Expiry expiry;
    size_t i = 2;
    for (; i < argv.size() && lowerName(argv[i]) != "fields";) {
        const std::string opt = lowerName(argv[i]);
        if (opt == "fnx" || opt == "fxx" || opt == "nx" || opt == "xx") {
            ++i;
            continue;
        }
        auto e = expiryAt(argv, i, nowMs);
        if (!e.ok() || !e.value) return unsupported("HSETEX with an option it cannot be read by");
        expiry = *e.value;
    }
    auto n = i + 1 < argv.size() ? parseInt64(argv[i + 1]) : Result<int64_t>{0, Error{"none"}};
    const size_t first = i + 2;
    if (!n.ok() || n.value < 1 || argv.size() - first != 2 * static_cast<uint64_t>(n.value))
        return unsupported("HSETEX whose fields cannot be read");
    CommandRewrite r{RewriteKind::Rewritten, {hset(argv, first)}, 0, "HSET"};
    const bool fieldExpiry = t.hasFieldExpiry();
    if (expiry.kind == Expiry::Kind::At && fieldExpiry) {
        CommandArgs at{"HPEXPIREAT", argv[1], std::to_string(expiry.atMs), "FIELDS", argv[i + 1]};
        for (size_t f = first; f < argv.size(); f += 2) at.push_back(argv[f]);
        r.commands.push_back(std::move(at));
        r.how = "HSET and HPEXPIREAT";
    } else if (expiry.kind == Expiry::Kind::At) {
        r.fieldTtlsDropped = static_cast<uint64_t>(n.value);
        r.how = "HSET without the fields' expiry";
    } else if (expiry.kind == Expiry::Kind::Keep && fieldExpiry) {
        if (!t.has("eval") || !t.has("hpexpiretime"))
            return unsupported("HSETEX KEEPTTL, and the target runs no script to keep the expiry");
        r.commands.clear();
        for (size_t from = first; from < argv.size(); from += 2 * kScriptFields)
            r.commands.push_back(keepTtlScript(argv, from));
        r.how = "a script that keeps each field's expiry";
    }
    return r;
}

// MSETEX numkeys key value ... [NX|XX] [EX|PX|EXAT|PXAT time|KEEPTTL]
CommandRewrite rewriteMsetex(const CommandArgs& argv, int64_t nowMs) {
    auto n = argv.size() > 1 ? parseInt64(argv[1]) : Result<int64_t>{0, Error{"none"}};
    if (!n.ok() || n.value < 1 || static_cast<uint64_t>(n.value) > (argv.size() - 2) / 2)
        return unsupported("MSETEX whose keys cannot be read");
    const size_t end = 2 + 2 * static_cast<size_t>(n.value);
    Expiry expiry;
    for (size_t i = end; i < argv.size();) {
        const std::string opt = lowerName(argv[i]);
        if (opt == "nx" || opt == "xx") {
            ++i;
            continue;
        }
        auto e = expiryAt(argv, i, nowMs);
        if (!e.ok() || !e.value) return unsupported("MSETEX with an option it cannot be read by");
        expiry = *e.value;
    }
    CommandRewrite r{RewriteKind::Rewritten, {}, 0, "MSET"};
    if (expiry.kind == Expiry::Kind::None) {
        CommandArgs mset{"MSET"};
        for (size_t i = 2; i < end; ++i) mset.push_back(argv[i]);
        r.commands.push_back(std::move(mset));
        return r;
    }
    const std::string at = std::to_string(expiry.atMs);
    for (size_t i = 2; i < end; i += 2) {
        CommandArgs set{"SET", argv[i], argv[i + 1]};
        if (expiry.kind == Expiry::Kind::Keep) {
            set.push_back("KEEPTTL");
        } else {
            set.push_back("PXAT");
            set.push_back(at);
        }
        r.commands.push_back(std::move(set));
    }
    r.how = "one SET per key";
    return r;
}

// HGETDEL key FIELDS n field ..., which Valkey sends as it came, as HDEL of its fields.
CommandRewrite rewriteHgetdel(const CommandArgs& argv) {
    auto n = argv.size() > 3 ? parseInt64(argv[3]) : Result<int64_t>{0, Error{"none"}};
    if (!n.ok() || n.value < 1 || argv.size() - 4 != static_cast<uint64_t>(n.value) ||
        lowerName(argv[2]) != "fields")
        return unsupported("HGETDEL whose fields cannot be read");
    CommandArgs hdel{"HDEL", argv[1]};
    for (size_t i = 4; i < argv.size(); ++i) hdel.push_back(argv[i]);
    return {RewriteKind::Rewritten, {std::move(hdel)}, 0, "HDEL"};
}

// SET key value [...] with IFEQ and its value left out; nullopt when it has none.
std::optional<CommandArgs> setWithoutIfeq(const CommandArgs& argv) {
    std::vector<bool> keep(argv.size(), true);
    bool found = false;
    for (size_t i = 3; i < argv.size(); ++i) {
        const std::string opt = lowerName(argv[i]);
        if (opt == "ifeq" && i + 1 < argv.size()) {
            keep[i] = keep[i + 1] = false;
            found = true;
        }
        if (opt == "ifeq" || opt == "ex" || opt == "px" || opt == "exat" || opt == "pxat") ++i;
    }
    if (!found) return std::nullopt;
    CommandArgs out = argv;
    out.keepOnly(keep);
    return out;
}

// HEXPIRE, HPEXPIRE, HEXPIREAT, HPEXPIREAT key time [NX|XX|GT|LT] FIELDS n field ...: the
// number of fields, 0 when they cannot be read.
uint64_t expiringFields(const CommandArgs& argv) {
    for (size_t i = 3; i + 1 < argv.size(); ++i) {
        if (lowerName(argv[i]) != "fields") continue;
        auto n = parseInt64(argv[i + 1]);
        return n.ok() && n.value > 0 ? static_cast<uint64_t>(n.value) : 0;
    }
    return 0;
}

}  // namespace

CommandRewrite rewriteForTarget(const CommandArgs& argv, const TargetCommands& target,
                                int64_t nowMs) {
    if (argv.empty()) return {};
    const std::string name = lowerName(argv[0]);
    if (name == "set" && !target.setIfeq()) {
        if (auto plain = setWithoutIfeq(argv))
            return {RewriteKind::Rewritten, {std::move(*plain)}, 0, "SET without IFEQ"};
    }
    if (target.takes(argv)) return {};
    if (!target.has(name)) {
        if (name == "hsetex") return rewriteHsetex(argv, target, nowMs);
        if (name == "msetex") return rewriteMsetex(argv, nowMs);
        if (name == "hgetdel") return rewriteHgetdel(argv);
        const bool expiring =
            name == "hexpire" || name == "hpexpire" || name == "hexpireat" || name == "hpexpireat";
        if (!target.hasFieldExpiry() && (expiring || name == "hpersist")) {
            return {RewriteKind::Skipped,
                    {},
                    expiring ? expiringFields(argv) : 0,
                    "the target has no hash field expiry"};
        }
        return unsupported("the target has no such command");
    }
    return unsupported("the target refuses it with " + std::to_string(argv.size() - 1) +
                       " arguments");
}
