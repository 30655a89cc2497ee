#include "check.h"

#include "log.h"
#include "numbers.h"
#include "text.h"
#include "util.h"

namespace {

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
        if (parts.size() != 2) {
            logVerbatim("analysis current line file for no '>', skipping... , current line is: " +
                        field);
            continue;
        }
        ctx.fromMap[parts[0]] = parts[1];
    }
}

Error checkParamErr(ParamMap& paramMaps, Context& ctx) {
    for (auto [key, max] : {std::pair<const char*, int64_t>{"--ncpu", 1024},
                            {"--parallel", 1024},
                            {"--bigkeysize", 500LL * 1024 * 1024}}) {
        if (nonEmptyText(paramMaps, key)) {
            if (Error e = rangeCheck(paramMaps, key, 1, max)) return e;
        }
    }
    for (const char* key : {"--filterdb", "--targetdb"}) {
        if (nonEmptyText(paramMaps, key) && textOf(paramMaps, key) != "*") {
            if (Error e = rangeCheck(paramMaps, key, 0, 1023)) return e;
        }
    }

    // A directory path gets a file name of its own per kind, so a shard's pid file never
    // lands on its log file.
    for (auto [key, name] : {std::pair<const char*, const char*>{"--logfile", "shardherd.log"},
                             {"--pidfile", "shardherd.pid"}}) {
        if (!hasText(paramMaps, key)) continue;
        auto r = handleFile(textOf(paramMaps, key), name);
        if (!r.ok()) return Error{std::string("parse ") + key + " failed, " + r.err.msg};
        paramMaps[key] = r.value;
    }

    if (nonEmptyText(paramMaps, "--httpport")) {
        auto r = parseInt(textOf(paramMaps, "--httpport"), 1, 65535);
        if (!r.ok()) return Error{"parse --httpport failed, " + r.err.msg};
        ctx.baseHttpPort = r.value;
    }

    if (nonEmptyText(paramMaps, "--filterslots")) {
        for (const std::string& part : splitAll(textOf(paramMaps, "--filterslots"), '|')) {
            auto r = parseUint16(part);
            if (!r.ok()) return Error{"parse --filterslots failed, " + r.err.msg};
        }
    }

    if (hasText(paramMaps, "--sync-role")) {
        const std::string& role = textOf(paramMaps, "--sync-role");
        if (role != "master" && role != "slave") {
            return Error{"param --sync-role must be master or slave, please check it!"};
        }
    }

    if (hasText(paramMaps, "--sync-parallel")) {
        if (Error e = rangeCheck(paramMaps, "--sync-parallel", 1, 1000)) return e;
    }

    if (hasText(paramMaps, "--from-mapping")) {
        auto r = readFile(textOf(paramMaps, "--from-mapping"));
        if (!r.ok()) return Error{"read file for --from-mapping error, " + r.err.msg};
        loadFromMap(r.value, ctx);
    }
    return {};
}

void checkParam(ParamMap& paramMaps, Context& ctx) {
    if (Error e = checkParamErr(paramMaps, ctx)) fatalVerbatim(e.msg);
}
