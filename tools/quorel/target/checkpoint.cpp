#include "target/checkpoint.h"

#include "escape.h"
#include "keys/own_keys.h"
#include "numbers.h"
#include "wire/resp_conn.h"
#include "wire/slot_map.h"

namespace {

constexpr std::string_view kSnapshot = "snapshot";
constexpr size_t kReplIdLength = 40;

bool isHexId(std::string_view s) {
    if (s.size() != kReplIdLength) return false;
    for (char c : s) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        if (!hex) return false;
    }
    return true;
}

// Digits only: the value was written by formatCheckpoint, which writes no sign.
Result<int64_t> digits(std::string_view s, int64_t max, const char* what) {
    bool ok = !s.empty() && s.size() <= 19 && (s == "0" || s[0] != '0');
    for (char c : s) ok = ok && c >= '0' && c <= '9';
    if (!ok)
        return {0, Error{std::string("checkpoint ") + what + " is not a number: \"" + printable(s) +
                         "\""}};
    auto n = parseInt(s, 0, max);
    if (!n.ok()) return {0, Error{std::string("checkpoint ") + what + ": " + n.err.msg}};
    return n;
}

}  // namespace

std::string formatCheckpoint(const Checkpoint& c) {
    if (c.snapshot) return std::string(kSnapshot);
    std::string v = c.replId;
    v += ' ';
    v += std::to_string(c.offset);
    v += ' ';
    v += std::to_string(c.db);
    return v;
}

Result<Checkpoint> parseCheckpoint(std::string_view value) {
    Checkpoint c;
    if (value == kSnapshot) {
        c.snapshot = true;
        return {c, {}};
    }
    size_t a = value.find(' ');
    size_t b = a == std::string_view::npos ? a : value.find(' ', a + 1);
    if (b == std::string_view::npos || value.find(' ', b + 1) != std::string_view::npos) {
        return {{},
                Error{"checkpoint \"" + printable(value) +
                      "\" is not \"<replication id> <offset> <db>\""}};
    }
    std::string_view id = value.substr(0, a);
    if (!isHexId(id)) {
        return {{},
                Error{"checkpoint replication id \"" + printable(id) + "\" is not 40 hex digits"}};
    }
    auto offset = digits(value.substr(a + 1, b - a - 1), INT64_MAX - 1, "offset");
    if (!offset.ok()) return {{}, offset.err};
    auto db = digits(value.substr(b + 1), INT32_MAX, "database");
    if (!db.ok()) return {{}, db.err};
    c.replId = std::string(id);
    c.offset = offset.value;
    c.db = db.value;
    return {c, {}};
}

ClusterResume planClusterResume(const std::vector<std::optional<Checkpoint>>& slots) {
    ClusterResume plan;
    size_t missing = 0, copying = 0;
    std::optional<size_t> lowest;
    for (size_t s = 0; s < slots.size(); ++s) {
        if (!slots[s]) {
            ++missing;
            continue;
        }
        if (slots[s]->snapshot) ++copying;
        if (!lowest || slots[s]->offset < slots[*lowest]->offset) lowest = s;
    }
    if (missing == slots.size()) return plan;
    plan.kind = ClusterResume::Kind::CopyAgain;
    if (copying > 0) {
        plan.why = "holds a full copy an earlier run began and did not finish";
        return plan;
    }
    if (missing > 0) {
        plan.why = std::to_string(missing) + " hash slots have no checkpoint";
        return plan;
    }
    for (const auto& c : slots) {
        if (c->replId != slots[0]->replId) {
            plan.why = "its slots hold checkpoints of different replication histories";
            return plan;
        }
    }
    plan.kind = ClusterResume::Kind::Continue;
    plan.at = *slots[*lowest];
    for (const auto& c : slots) plan.applied.push_back(c->offset);
    return plan;
}

std::string copyClientName(std::string_view source) {
    std::string name = "quorel-copy-";
    for (char c : source) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '.' || c == ':' || c == '-' || c == '_' || c == '[' || c == ']';
        name += plain ? c : '_';
    }
    return name;
}

std::vector<std::string> clientsNamed(std::string_view clientList, std::string_view name) {
    std::vector<std::string> ids;
    const std::string wanted = "name=" + std::string(name);
    while (!clientList.empty()) {
        size_t end = clientList.find('\n');
        std::string_view line = clientList.substr(0, end);
        clientList.remove_prefix(end == std::string_view::npos ? clientList.size() : end + 1);
        std::string_view id;
        bool named = false;
        while (!line.empty()) {
            size_t sp = line.find(' ');
            std::string_view field = line.substr(0, sp);
            line.remove_prefix(sp == std::string_view::npos ? line.size() : sp + 1);
            if (field.starts_with("id=")) id = field.substr(3);
            if (field == wanted || field == wanted + "\r") named = true;
        }
        if (named && !id.empty()) ids.emplace_back(id);
    }
    return ids;
}

void endCopyingClients(RespConn& conn, std::string_view source) {
    // A server that will not list or end clients is read as it is.
    auto list = conn.call({"CLIENT", "LIST", "TYPE", "normal"});
    if (!list.ok() || list.value.type != Reply::Type::Bulk) return;
    for (const std::string& id : clientsNamed(list.value.str, copyClientName(source)))
        (void)conn.call({"CLIENT", "KILL", "ID", id});
}

Result<std::optional<Checkpoint>> readCheckpoint(const std::string& target, const std::string& auth,
                                                 std::string_view source) {
    auto conn = RespConn::open(target, "target", {auth, 5000, 10});
    if (!conn.ok()) return {std::nullopt, conn.err};
    endCopyingClients(conn.value, source);
    const std::string key = checkpointKey(source);
    auto r = conn.value.call({"GET", key});
    if (!r.ok()) return {std::nullopt, r.err};
    if (r.value.type != Reply::Type::Bulk) return {std::nullopt, {}};
    auto c = parseCheckpoint(r.value.str);
    if (!c.ok()) return {std::nullopt, Error{"target " + target + ": " + c.err.msg}};
    return {c.value, {}};
}
