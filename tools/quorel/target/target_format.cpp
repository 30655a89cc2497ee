#include "target/target_format.h"

#include <utility>

#include "numbers.h"
#include "snapshot/payload_compat.h"
#include "wire/resp_conn.h"
#include "wire/slot_map.h"

Result<TargetFormat> readTargetFormat(const std::string& addr, const PeerAccess& auth) {
    auto conn = RespConn::open(addr, "target", {auth});
    if (!conn.ok()) return {{}, conn.err};
    auto info = conn.value.call({"INFO", "server"});
    if (!info.ok()) return {{}, info.err};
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
