/*
 * Asks a target server, over one connection opened for this, what it is and what it can take, and
 * gathers the answers in a TargetFormat. readRelease() has to run first, since readCommands()
 * falls back on the engine, release and rdbVersion it fills in. A failed connection or INFO ends
 * the read with an error; a failed CONFIG GET or COMMAND does not, and leaves the default limits
 * or a judgement by release.
 */
#include "target/target_format.h"

#include <utility>

#include "escape.h"
#include "log.h"
#include "numbers.h"
#include "snapshot/rdb_format.h"
#include "target/connection_setup.h"
#include "wire/resp_conn.h"
#include "wire/slot_map.h"

namespace {

// Valkey names itself in server_name and keeps redis_version at the Redis release it is
// compatible with; Redis has no server_name.
void readRelease(std::string_view info, TargetFormat& f) {
    const bool valkey = infoField(info, "server_name") == "valkey";
    f.engine = valkey ? "valkey" : "redis";
    f.release = std::string(infoField(info, valkey ? "valkey_version" : "redis_version"));
    f.rdbVersion = rdbVersionOfServer(f.engine, f.release);
}

// A target that keeps CONFIG from us has the default limits, as far as we can tell.
void readLimits(RespConn& conn, TargetFormat& f) {
    for (auto [name, limit] : {std::pair{"proto-max-bulk-len", &f.maxBulkBytes},
                               std::pair{"client-query-buffer-limit", &f.maxQueryBytes}}) {
        auto got = conn.call({"CONFIG", "GET", name});
        // The reply must hold exactly the name and its value before either is indexed. An error,
        // an empty reply or a value that is not an integer of at least 1 leaves the default in
        // place.
        if (got.ok() && got.value.elements.size() == 2 && got.value.elements[0].str == name) {
            auto n = parseInt(got.value.elements[1].str, 1, INT64_MAX);
            if (n.ok()) *limit = static_cast<uint64_t>(n.value);
        }
    }
}

void readCommands(RespConn& conn, const std::string& addr, TargetFormat& f) {
    TargetCommands byRelease = TargetCommands::fromRelease(f.engine, f.release);
    auto got = conn.call({"COMMAND"});
    auto listed = got.ok() ? TargetCommands::fromCommandReply(got.value)
                           : Result<TargetCommands>{{}, got.err};
    if (listed.ok()) {
        f.commands = std::move(listed.value);
        // COMMAND lists commands and not the options of SET, so this flag comes from the release
        // even when the list itself was read.
        f.commands.setSetIfeq(byRelease.setIfeq());
        return;
    }
    f.commands = std::move(byRelease);
    if (f.rdbVersion > 0) {
        logf("target %s: cannot read its commands (%s); judging them by its release, %s %s",
             printable(addr).c_str(), listed.err.msg.c_str(), f.engine.c_str(),
             printable(f.release).c_str());
    } else {
        logf(
            "target %s: cannot read its commands (%s) and its release is unknown: the stream's "
            "commands go as they come",
            printable(addr).c_str(), listed.err.msg.c_str());
    }
}

Error bounded(const Error& e, int timeoutSec) {
    if (e.kind != ErrorKind::Timeout) return e;
    std::string msg = e.msg;
    const std::string vague = "for too long";
    const std::string within = "within " + std::to_string(timeoutSec) + " s (--target-timeout)";
    // With a limit of 30, "no answer for too long" becomes "no answer within 30 s
    // (--target-timeout)"; a message without the phrase gets the limit appended in parentheses.
    if (size_t at = msg.rfind(vague); at != std::string::npos) {
        msg.replace(at, vague.size(), within);
    } else {
        msg += " (" + within + ")";
    }
    return Error{msg, ErrorKind::Timeout};
}

}  // namespace

Result<TargetFormat> readTargetFormat(const std::string& addr, const PeerAccess& auth,
                                      int timeoutSec) {
    auto conn = RespConn::open(addr, "target", targetCallOptions(auth, timeoutSec, timeoutSec));
    if (!conn.ok()) return {{}, bounded(conn.err, timeoutSec)};
    auto info = conn.value.call({"INFO", "server"});
    if (!info.ok()) return {{}, bounded(info.err, timeoutSec)};
    TargetFormat f;
    readRelease(info.value.str, f);
    readLimits(conn.value, f);
    readCommands(conn.value, addr, f);
    return {std::move(f), {}};
}
