/*
 * Checks the parsed options group by group and turns some of them into state: file paths are
 * rewritten in the ParamMap, while the port and the address mapping go into the Context.
 * checkParamErr chains the groups, and an empty Error from one lets the next run. Log and pid
 * paths are prepared before the later checks, so that work stays done even when one of those
 * fails.
 */
#include "check.h"

#include "log.h"
#include "numbers.h"
#include "text.h"
#include "util.h"

namespace {

// For the checks built on this, an option given with an empty value counts as not given.
bool nonEmptyText(const ParamMap& m, const std::string& key) {
    return hasText(m, key) && !textOf(m, key).empty();
}

Error rangeCheck(const ParamMap& m, const std::string& key, int64_t min, int64_t max) {
    auto r = parseInt(textOf(m, key), min, max);
    if (!r.ok()) return Error{"parse " + key + " failed, " + r.err.msg};
    return {};
}

}  // namespace

void loadFromMap(std::string_view content, Context& ctx) {
    for (const std::string& field : splitFields(content)) {
        std::vector<std::string> parts = splitAll(field, '>');
        // A field needs exactly one '>': "a>b" gives two parts, "a" gives one and "a>b>c" three.
        if (parts.size() != 2) {
            logVerbatim("analysis current line file for no '>', skipping... , current line is: " +
                        field);
            continue;
        }
        // Keyed by the left side, so when a source appears twice the later field wins.
        ctx.fromMap[parts[0]] = parts[1];
    }
}

namespace {

Error checkNumbers(const ParamMap& m) {
    for (auto [key, max] : {std::pair<const char*, int64_t>{"--ncpu", 1024},
                            {"--parallel", 1024},
                            {"--bigkeysize", 500LL * 1024 * 1024}}) {
        if (nonEmptyText(m, key)) {
            if (Error e = rangeCheck(m, key, 1, max)) return e;
        }
    }
    for (const char* key : {"--filterdb", "--targetdb"}) {
        // "*" is accepted as it stands; other values must be numbers from 0 to 1023.
        if (nonEmptyText(m, key) && textOf(m, key) != "*") {
            if (Error e = rangeCheck(m, key, 0, 1023)) return e;
        }
    }
    return {};
}

// A directory path gets a file name of its own per kind, so a shard's pid file never lands on
// its log file.
Error prepareFiles(ParamMap& m) {
    for (auto [key, name] : {std::pair<const char*, const char*>{"--logfile", "shardherd.log"},
                             {"--pidfile", "shardherd.pid"}}) {
        if (!hasText(m, key)) continue;
        auto r = handleFile(textOf(m, key), name);
        if (!r.ok()) return Error{std::string("parse ") + key + " failed, " + r.err.msg};
        m[key] = r.value;
    }
    return {};
}

Error checkHttpPort(const ParamMap& m, Context& ctx) {
    if (!nonEmptyText(m, "--httpport")) return {};
    auto r = parseInt(textOf(m, "--httpport"), 1, 65535);
    if (!r.ok()) return Error{"parse --httpport failed, " + r.err.msg};
    ctx.baseHttpPort = r.value;
    return {};
}

Error checkFilterSlots(const ParamMap& m) {
    if (!nonEmptyText(m, "--filterslots")) return {};
    // "1|2|3" is checked as three numbers; the option's text stays unchanged in the map.
    for (const std::string& part : splitAll(textOf(m, "--filterslots"), '|')) {
        auto r = parseUint16(part);
        if (!r.ok()) return Error{"parse --filterslots failed, " + r.err.msg};
    }
    return {};
}

// The options that steer the manager itself.
Error checkSyncOptions(const ParamMap& m) {
    // Tests hasText alone, so an empty role is refused as well.
    if (hasText(m, "--sync-role")) {
        const std::string& role = textOf(m, "--sync-role");
        if (role != "master" && role != "slave") {
            return Error{"param --sync-role must be master or slave, please check it!"};
        }
    }
    if (hasText(m, "--sync-parallel")) return rangeCheck(m, "--sync-parallel", 1, 1000);
    return {};
}

// An unreadable file is an error, while a malformed field inside it is merely skipped.
Error loadMappingFile(const ParamMap& m, Context& ctx) {
    if (!hasText(m, "--from-mapping")) return {};
    auto r = readFile(textOf(m, "--from-mapping"));
    if (!r.ok()) return Error{"read file for --from-mapping error, " + r.err.msg};
    loadFromMap(r.value, ctx);
    return {};
}

}  // namespace

// When several options are bad, this order decides which message is reported.
Error checkParamErr(ParamMap& paramMaps, Context& ctx) {
    if (Error e = checkNumbers(paramMaps)) return e;
    if (Error e = prepareFiles(paramMaps)) return e;
    if (Error e = checkHttpPort(paramMaps, ctx)) return e;
    if (Error e = checkFilterSlots(paramMaps)) return e;
    if (Error e = checkSyncOptions(paramMaps)) return e;
    return loadMappingFile(paramMaps, ctx);
}
