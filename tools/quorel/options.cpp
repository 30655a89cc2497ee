#include "options.h"

#include <set>

#include "numbers.h"
#include "text.h"

namespace {

enum class Kind { Value, Flag, Word };

struct Known {
    std::string_view name;
    Kind kind;
};

// Every word the manager can hand on. The four bare words are artefacts of its usage
// pattern, which a user may type and which then reach us unchanged.
constexpr Known kKnown[] = {
    {"--from", Kind::Value},
    {"--target", Kind::Value},
    {"--password", Kind::Value},
    {"--auth", Kind::Value},
    {"--httpport", Kind::Value},
    {"--pidfile", Kind::Value},
    {"--logfile", Kind::Value},
    {"--sockfile", Kind::Value},
    {"--filesize", Kind::Value},
    {"--filterdb", Kind::Value},
    {"--targetdb", Kind::Value},
    {"--filterkey", Kind::Value},
    {"--filterslots", Kind::Value},
    {"--ncpu", Kind::Value},
    {"--parallel", Kind::Value},
    {"--fromencodepassword", Kind::Value},
    {"--targetencodepassword", Kind::Value},
    {"--fromauthtype", Kind::Value},
    {"--targetauthtype", Kind::Value},
    {"--fromversion", Kind::Value},
    {"--toversion", Kind::Value},
    {"--bigkeysize", Kind::Value},
    {"--faketime", Kind::Value},
    {"--psync", Kind::Flag},
    {"--rewrite", Kind::Flag},
    {"--replacehashtag", Kind::Flag},
    {"--pacluster", Kind::Flag},
    {"str2", Kind::Word},
    {"str3\"", Kind::Word},
    {"2", Kind::Word},
    {"3\"", Kind::Word},
};

const Known* lookup(std::string_view name) {
    for (const auto& k : kKnown) {
        if (k.name == name) return &k;
    }
    return nullptr;
}

Error optionError(std::string_view name, const Error& why) {
    return Error{"invalid " + std::string(name) + ": " + why.msg};
}

// "*" or empty means every database.
Result<std::optional<int64_t>> parseDb(std::string_view name, const std::string& v) {
    if (v.empty() || v == "*") return {std::nullopt, {}};
    auto n = parseInt(v, 0, 1023);
    if (!n.ok()) return {std::nullopt, optionError(name, n.err)};
    return {n.value, {}};
}

Error apply(SyncOptions& o, std::string_view name, const std::string& v) {
    if (name == "--from") {
        o.from = v;
    } else if (name == "--target") {
        o.target = v;
    } else if (name == "--password") {
        o.password = v;
    } else if (name == "--auth") {
        o.auth = v;
    } else if (name == "--httpport") {
        if (v.empty()) return {};
        auto p = parseInt(v, 0, 65535);
        if (!p.ok()) return optionError(name, p.err);
        o.httpPort = static_cast<int>(p.value);
    } else if (name == "--pidfile") {
        o.pidfile = v;
    } else if (name == "--logfile") {
        o.logfile = v;
    } else if (name == "--sockfile") {
        o.sockfile = v;
    } else if (name == "--filesize") {
        if (v.empty()) return {};
        auto s = parseByteSize(v);
        if (!s.ok()) return optionError(name, s.err);
        o.filesize = s.value;
    } else if (name == "--filterdb" || name == "--targetdb") {
        auto db = parseDb(name, v);
        if (!db.ok()) return db.err;
        (name == "--filterdb" ? o.filterdb : o.targetdb) = db.value;
    } else if (name == "--filterkey") {
        for (auto& p : splitAll(v, '|')) {
            if (!p.empty()) o.filterkey.push_back(std::move(p));
        }
    } else if (name == "--filterslots") {
        if (v.empty()) return {};
        for (const auto& p : splitAll(v, '|')) {
            auto slot = parseUint16(p);
            if (!slot.ok()) return optionError(name, slot.err);
            o.filterslots.push_back(slot.value);
        }
    } else if (name == "--psync") {
        o.psync = true;
    } else if (name == "--rewrite") {
        o.rewrite = true;
    } else {
        o.ignored.emplace_back(name);
    }
    return {};
}

}  // namespace

Result<SyncOptions> parseSyncArgs(const std::vector<std::string>& args) {
    SyncOptions o;
    std::set<std::string, std::less<>> seen;
    for (const auto& word : args) {
        size_t eq = word.find('=');
        bool hasValue = word.rfind("--", 0) == 0 && eq != std::string::npos;
        std::string name = hasValue ? word.substr(0, eq) : word;
        const Known* k = lookup(name);
        if (!k) {
            return {{},
                    Error{word.rfind("--", 0) == 0 ? "unknown option " + name
                                                   : "unexpected word \"" + word + "\""}};
        }
        if (k->kind == Kind::Value && !hasValue) {
            return {{}, Error{"option " + name + " needs a value (" + name + "=...)"}};
        }
        if (k->kind != Kind::Value && hasValue) {
            return {{}, Error{"option " + name + " takes no value"}};
        }
        if (!seen.insert(name).second) return {{}, Error{"option " + name + " given twice"}};
        if (auto err = apply(o, name, hasValue ? word.substr(eq + 1) : std::string())) {
            return {{}, err};
        }
    }
    if (o.from.empty()) return {{}, Error{"missing --from=<host:port>"}};
    if (o.target.empty()) return {{}, Error{"missing --target=<host:port>"}};
    return {std::move(o), {}};
}

// Units are powers of 1024 in either case, so "8mb" and "8M" both give 8388608. The number must be
// at least 1, which makes "0" an error.
Result<uint64_t> parseByteSize(std::string_view s) {
    auto fail = [&](std::string_view why) {
        std::string msg(1, '"');
        msg.append(s).append("\" ").append(why);
        return Result<uint64_t>{0, Error{std::move(msg)}};
    };
    size_t i = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == 0) return fail("is not a size");
    auto n = parseInt(s.substr(0, i), 1, INT64_MAX);
    if (!n.ok()) return {0, n.err};
    std::string unit;
    // Lowers only the letters A to Z, whatever the locale; other characters stay and then match no
    // unit.
    for (char c : s.substr(i)) unit += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    uint64_t mult = 0;
    if (unit.empty() || unit == "b")
        mult = 1;
    else if (unit == "k" || unit == "kb")
        mult = 1ULL << 10;
    else if (unit == "m" || unit == "mb")
        mult = 1ULL << 20;
    else if (unit == "g" || unit == "gb")
        mult = 1ULL << 30;
    else
        return fail("has an unknown unit");
    auto v = static_cast<uint64_t>(n.value);
    // Tested before the product, which would wrap silently. With "g" the largest number that
    // passes is 17179869183; one more would need 2^64 bytes.
    if (v > UINT64_MAX / mult) return fail("is too large");
    return {v * mult, {}};
}
