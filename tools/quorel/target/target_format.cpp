#include "target/target_format.h"

#include <utility>

#include "numbers.h"
#include "snapshot/payload_compat.h"
#include "target/connection.h"
#include "wire/resp_conn.h"
#include "wire/slot_map.h"

namespace {

Error bounded(const Error& e, int timeoutSec) {
    if (e.kind != ErrorKind::Timeout) return e;
    std::string msg = e.msg;
    const std::string vague = "for too long";
    const std::string within = "within " + std::to_string(timeoutSec) + " s (--target-timeout)";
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
    f.rdbVersion = rdbVersionOfRelease(infoField(info.value.str, "redis_version"));
    // A target that keeps CONFIG from us has the default limits, as far as we can tell.
    for (auto [name, limit] : {std::pair{"proto-max-bulk-len", &f.maxBulkBytes},
                               std::pair{"client-query-buffer-limit", &f.maxQueryBytes}}) {
        auto got = conn.value.call({"CONFIG", "GET", name});
        if (got.ok() && got.value.elements.size() == 2 && got.value.elements[0].str == name) {
            auto n = parseInt(got.value.elements[1].str, 1, INT64_MAX);
            if (n.ok()) *limit = static_cast<uint64_t>(n.value);
        }
    }
    return {f, {}};
}
