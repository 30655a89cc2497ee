#include "cli/options.h"

#include <cstdint>
#include <set>
#include <type_traits>

#include "escape.h"
#include "numbers.h"
#include "sync_contract.h"
#include "text.h"

namespace {

Error optionError(std::string_view name, const Error& why) {
    return Error{"invalid " + std::string(name) + ": " + why.msg};
}

// Stores one option's value (empty for flags and words); name is for error texts.
using Store = Error (*)(SyncOptions& o, std::string_view name, const std::string& value);

template <std::string SyncOptions::*field>
Error storeText(SyncOptions& o, std::string_view, const std::string& v) {
    o.*field = v;
    return {};
}

template <bool SyncOptions::*field>
Error storeFlag(SyncOptions& o, std::string_view, const std::string&) {
    o.*field = true;
    return {};
}

// A field of one side's TLS options.
template <TlsOptions SyncOptions::*side, auto field>
Error storeTls(SyncOptions& o, std::string_view, const std::string& v) {
    if constexpr (std::is_same_v<decltype(field), bool TlsOptions::*>)
        (o.*side).*field = true;
    else
        (o.*side).*field = v;
    return {};
}

// "*" or empty means every database.
template <std::optional<int64_t> SyncOptions::*field>
Error storeDb(SyncOptions& o, std::string_view name, const std::string& v) {
    if (v.empty() || v == "*") return {};
    auto n = parseInt(v, 0, 1023);
    if (!n.ok()) return optionError(name, n.err);
    o.*field = n.value;
    return {};
}

// An empty value (the manager sends "--name=" for an option given empty) keeps the default.
// A number outside 1024..65535 (the manager hands on 0, 1, 2... when its base port was empty,
// and counts past 65535) means no status server: it never costs the copy.
Error storePort(SyncOptions& o, std::string_view name, const std::string& v) {
    if (v.empty()) return {};
    auto p = parseInt(v, 0, 65535);
    bool digitsOnly = v.find_first_not_of("0123456789") == std::string::npos;
    if (!p.ok() && !digitsOnly) return optionError(name, p.err);
    if (!p.ok() || p.value < 1024 || p.value > 65535) {
        o.unusedHttpPort = v;
        return {};
    }
    o.httpPort = static_cast<int>(p.value);
    return {};
}

template <uint64_t SyncOptions::*field>
Error storeSize(SyncOptions& o, std::string_view name, const std::string& v) {
    if (v.empty()) return {};
    auto s = parseByteSize(v);
    if (!s.ok()) return optionError(name, s.err);
    o.*field = s.value;
    return {};
}

Error storePrefixes(SyncOptions& o, std::string_view, const std::string& v) {
    for (auto& p : splitAll(v, '|')) {
        if (!p.empty()) o.filterkey.push_back(std::move(p));
    }
    return {};
}

Error storeSlots(SyncOptions& o, std::string_view name, const std::string& v) {
    if (v.empty()) return {};
    for (const auto& p : splitAll(v, '|')) {
        auto slot = parseUint16(p);
        if (!slot.ok()) return optionError(name, slot.err);
        o.filterslots.push_back(slot.value);
    }
    return {};
}

Error storeDuration(SyncOptions& o, std::string_view name, const std::string& v) {
    auto ms = parseDurationMs(v);
    if (!ms.ok()) return optionError(name, ms.err);
    o.retryForMs = ms.value;
    return {};
}

template <auto field, int64_t min, int64_t max>
Error storeNumber(SyncOptions& o, std::string_view name, const std::string& v) {
    auto n = parseInt(v, min, max);
    if (!n.ok()) return optionError(name, n.err);
    o.*field = static_cast<std::remove_reference_t<decltype(o.*field)>>(n.value);
    return {};
}

// The manager hands these on unchecked: a value that is no version is noted as ignored.
template <auto field>
Error storeVersion(SyncOptions& o, std::string_view name, const std::string& v) {
    if (v.empty()) return {};
    auto n = parseInt(v, 1, 65535);
    if (!n.ok()) {
        o.ignored.emplace_back(name);
        return {};
    }
    o.*field = static_cast<int>(n.value);
    return {};
}

struct Handler {
    std::string_view name;
    Store store;
};

// The options that change how the copy works; how each is written comes from the vocabulary
// shared with the manager, and every other word of it is accepted and noted as ignored.
constexpr Handler kHandlers[] = {
    {"--from", storeText<&SyncOptions::from>},
    {"--target", storeText<&SyncOptions::target>},
    {"--password", storeText<&SyncOptions::password>},
    {"--auth", storeText<&SyncOptions::auth>},
    {"--httpport", storePort},
    {"--pidfile", storeText<&SyncOptions::pidfile>},
    {"--logfile", storeText<&SyncOptions::logfile>},
    {"--sockfile", storeText<&SyncOptions::sockfile>},
    {"--filesize", storeSize<&SyncOptions::filesize>},
    {"--bigkeysize", storeSize<&SyncOptions::bigkeysize>},
    {"--fromversion", storeVersion<&SyncOptions::fromversion>},
    {"--toversion", storeVersion<&SyncOptions::toversion>},
    {"--filterdb", storeDb<&SyncOptions::filterdb>},
    {"--targetdb", storeDb<&SyncOptions::targetdb>},
    {"--filterkey", storePrefixes},
    {"--filterslots", storeSlots},
    {"--psync", storeFlag<&SyncOptions::psync>},
    {"--rewrite", storeFlag<&SyncOptions::rewrite>},
    {"--rounds", storeNumber<&SyncOptions::rounds, 1, 100>},
    {"--json", storeText<&SyncOptions::json>},
    {"--cluster", storeFlag<&SyncOptions::cluster>},
    {"--ttl-tolerance", storeNumber<&SyncOptions::ttlToleranceMs, 0, INT32_MAX>},
    {"--ignore-extra", storeFlag<&SyncOptions::ignoreExtra>},
    {"--pause", storeNumber<&SyncOptions::pauseSec, 1, 3600>},
    {"--retry-for", storeDuration},
    {"--target-timeout", storeNumber<&SyncOptions::targetTimeoutSec, 1, 86400>},
    {"--from-tls", storeTls<&SyncOptions::fromTls, &TlsOptions::enabled>},
    {"--from-cacert", storeTls<&SyncOptions::fromTls, &TlsOptions::cacert>},
    {"--from-cert", storeTls<&SyncOptions::fromTls, &TlsOptions::cert>},
    {"--from-key", storeTls<&SyncOptions::fromTls, &TlsOptions::key>},
    {"--from-sni", storeTls<&SyncOptions::fromTls, &TlsOptions::sni>},
    {"--from-user", storeText<&SyncOptions::fromUser>},
    {"--target-tls", storeTls<&SyncOptions::targetTls, &TlsOptions::enabled>},
    {"--target-cacert", storeTls<&SyncOptions::targetTls, &TlsOptions::cacert>},
    {"--target-cert", storeTls<&SyncOptions::targetTls, &TlsOptions::cert>},
    {"--target-key", storeTls<&SyncOptions::targetTls, &TlsOptions::key>},
    {"--target-sni", storeTls<&SyncOptions::targetTls, &TlsOptions::sni>},
    {"--target-user", storeText<&SyncOptions::targetUser>},
};

// How each side is reached, in the words redis-cli uses; sync and verify alike.
constexpr ToolOption kAccessOptions[] = {
    {"--from-tls", ToolOptionKind::Flag},     {"--from-cacert", ToolOptionKind::Value},
    {"--from-cert", ToolOptionKind::Value},   {"--from-key", ToolOptionKind::Value, true},
    {"--from-sni", ToolOptionKind::Value},    {"--from-user", ToolOptionKind::Value},
    {"--target-tls", ToolOptionKind::Flag},   {"--target-cacert", ToolOptionKind::Value},
    {"--target-cert", ToolOptionKind::Value}, {"--target-key", ToolOptionKind::Value, true},
    {"--target-sni", ToolOptionKind::Value},  {"--target-user", ToolOptionKind::Value},
};

// The words of sync alone: the manager never hands them on, a user may add them.
constexpr ToolOption kSyncOptions[] = {
    {"--retry-for", ToolOptionKind::Value},
    {"--target-timeout", ToolOptionKind::Value},
};

// The words of verify (and cutover, which compares as verify does) alone: the manager never
// hands them on.
constexpr ToolOption kVerifyOptions[] = {
    {"--rounds", ToolOptionKind::Value},      {"--json", ToolOptionKind::Value},
    {"--cluster", ToolOptionKind::Flag},      {"--ttl-tolerance", ToolOptionKind::Value},
    {"--ignore-extra", ToolOptionKind::Flag},
};

// The words of cutover alone.
constexpr ToolOption kCutoverOptions[] = {
    {"--pause", ToolOptionKind::Value},
};

// The words of the shared vocabulary that verify and cutover read; the others mean nothing
// to them.
constexpr std::string_view kVerifyShared[] = {"--from",      "--target",     "--password",
                                              "--auth",      "--filterdb",   "--targetdb",
                                              "--filterkey", "--filterslots"};
// Those cleanup reads: it goes to the target only, --from naming whose keys it removes.
constexpr std::string_view kCleanupShared[] = {"--from", "--target", "--auth"};

enum class Command { Sync, Verify, Cutover, Cleanup };
constexpr Command kCommands[] = {Command::Sync, Command::Verify, Command::Cutover,
                                 Command::Cleanup};

constexpr bool isTargetAccess(const ToolOption& o) {
    return o.name.starts_with("--target-");
}

// Every option the command takes, in the order of the tables.
template <class F>
constexpr void forEachOption(Command cmd, F f) {
    for (const ToolOption& o : kAccessOptions) {
        if (cmd != Command::Cleanup || isTargetAccess(o)) f(o);
    }
    switch (cmd) {
        case Command::Sync:
            for (const ToolOption& o : kSyncOptions) f(o);
            for (const ToolOption& o : kToolOptions) {
                if (o.kind != ToolOptionKind::Word) f(o);
            }
            return;
        case Command::Cleanup:
            for (std::string_view shared : kCleanupShared) f(*findToolOption(shared));
            return;
        case Command::Cutover:
            for (const ToolOption& o : kCutoverOptions) f(o);
            [[fallthrough]];
        case Command::Verify:
            for (std::string_view shared : kVerifyShared) f(*findToolOption(shared));
            for (const ToolOption& o : kVerifyOptions) f(o);
            return;
    }
}

constexpr const ToolOption* findOption(std::string_view name, Command cmd) {
    const ToolOption* found = nullptr;
    forEachOption(cmd, [&](const ToolOption& o) {
        if (o.name == name) found = &o;
    });
    // The manager's bare words reach sync as it typed them.
    if (!found && cmd == Command::Sync) found = findToolOption(name);
    return found;
}

constexpr bool handlersAreKnown() {
    for (const Handler& h : kHandlers) {
        bool known = false;
        for (Command c : kCommands) known = known || findOption(h.name, c) != nullptr;
        if (!known) return false;
    }
    return true;
}
static_assert(handlersAreKnown(), "every handled option is in the shared vocabulary");

const Handler* findHandler(std::string_view name) {
    for (const Handler& h : kHandlers) {
        if (h.name == name) return &h;
    }
    return nullptr;
}

// The option a word names, or the error for a word that fits no option.
Result<const ToolOption*> lookup(const std::string& word, const std::string& name, bool hasValue,
                                 Command cmd) {
    const ToolOption* k = findOption(name, cmd);
    if (!k) {
        return {nullptr,
                Error{word.rfind("--", 0) == 0 ? "unknown option " + name
                                               : "unexpected word \"" + printable(word) + "\""}};
    }
    if (k->kind == ToolOptionKind::Value && !hasValue) {
        return {nullptr, Error{"option " + name + " needs a value (" + name + "=...)"}};
    }
    if (k->kind != ToolOptionKind::Value && hasValue) {
        return {nullptr, Error{"option " + name + " takes no value"}};
    }
    return {k, {}};
}

// Stores one option's value; an option of the manager's that means nothing here is noted.
// shownAs is what errors call it: the option, or the variable it came from.
Error store(SyncOptions& o, std::string_view name, std::string_view shownAs,
            const std::string& value) {
    const Handler* h = findHandler(name);
    if (!h) {
        o.ignored.emplace_back(shownAs);
        return {};
    }
    return h->store(o, shownAs, value);
}

// The options the command line left out, from their QUOREL_ variables.
Error takeEnvironment(SyncOptions& o, const std::set<std::string, std::less<>>& seen,
                      const OptionEnvironment& env, Command cmd) {
    Error err;
    forEachOption(cmd, [&](const ToolOption& option) {
        if (err || seen.count(option.name)) return;
        std::optional<std::string> value = env.valueFor(option.name);
        if (!value) return;
        const std::string var = OptionEnvironment::variableFor(option.name);
        if (option.kind == ToolOptionKind::Flag) {
            auto on = parseFlagValue(*value);
            if (!on.ok()) err = optionError(var, on.err);
            if (!on.ok() || !on.value) return;
            value->clear();
        }
        err = store(o, option.name, var, *value);
    });
    return err;
}

Result<SyncOptions> parseArgs(const std::vector<std::string>& args, const OptionEnvironment& env,
                              Command cmd) {
    SyncOptions o;
    // The sources are paused while cutover compares: what differs then differs.
    if (cmd == Command::Cutover) o.rounds = 1;
    std::set<std::string, std::less<>> seen;
    for (const auto& word : args) {
        size_t eq = word.find('=');
        bool hasValue = word.rfind("--", 0) == 0 && eq != std::string::npos;
        std::string name = hasValue ? word.substr(0, eq) : word;
        auto known = lookup(word, name, hasValue, cmd);
        if (!known.ok()) return {{}, known.err};
        if (!seen.insert(name).second) return {{}, Error{"option " + name + " given twice"}};
        if (auto err = store(o, name, name, hasValue ? word.substr(eq + 1) : std::string()))
            return {{}, err};
    }
    if (auto err = takeEnvironment(o, seen, env, cmd)) return {{}, err};
    const bool readsSource = cmd != Command::Cleanup;
    if (o.from.empty() && readsSource) return {{}, Error{"missing --from=<host:port>"}};
    if (o.target.empty()) return {{}, Error{"missing --target=<host:port>"}};
    if (readsSource)
        if (auto err = checkAccess(sourceAccess(o), kSourceWords)) return {{}, err};
    if (auto err = checkAccess(targetAccess(o), kTargetWords)) return {{}, err};
    return {std::move(o), {}};
}

}  // namespace

Result<SyncOptions> parseSyncArgs(const std::vector<std::string>& args,
                                  const OptionEnvironment& env) {
    return parseArgs(args, env, Command::Sync);
}

Result<SyncOptions> parseVerifyArgs(const std::vector<std::string>& args,
                                    const OptionEnvironment& env) {
    return parseArgs(args, env, Command::Verify);
}

Result<SyncOptions> parseCutoverArgs(const std::vector<std::string>& args,
                                     const OptionEnvironment& env) {
    return parseArgs(args, env, Command::Cutover);
}

Result<SyncOptions> parseCleanupArgs(const std::vector<std::string>& args,
                                     const OptionEnvironment& env) {
    return parseArgs(args, env, Command::Cleanup);
}

PeerAccess sourceAccess(const SyncOptions& o) {
    return {o.fromTls, o.fromUser, o.password};
}

PeerAccess targetAccess(const SyncOptions& o) {
    return {o.targetTls, o.targetUser, o.auth};
}

bool isSecretOption(std::string_view name) {
    for (const ToolOption& o : kAccessOptions) {
        if (o.name == name) return o.secret;
    }
    const ToolOption* shared = findToolOption(name);
    return shared != nullptr && shared->secret;
}
