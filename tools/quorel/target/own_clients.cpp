/*
 * Tells the tool's own connections on a target apart by client name and settles which run may
 * write there. A name joins a fixed prefix, the cleaned source and the run id; the same cleaning
 * is applied when names are built and when they are compared, so both sides agree. A starting run
 * claims the target, ends the other runs' connections found in CLIENT LIST, then opens its own and
 * checks the claim on it. The order matters: a run that connects after the listing still finds the
 * newer claim.
 */
#include "target/own_clients.h"

#include <random>

#include "escape.h"
#include "resp.h"
#include "target/checkpoint.h"
#include "wire/resp_conn.h"

namespace {

constexpr std::string_view kPrefix = "quorel-copy-";

// Every character outside the plain set becomes an underscore, so "db/a b" gives
// "quorel-copy-db_a_b"; a space would make CLIENT SETNAME fail.
std::string sourceName(std::string_view source) {
    std::string name(kPrefix);
    for (char c : source) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '.' || c == ':' || c == '-' || c == '_' || c == '[' || c == ']';
        name += plain ? c : '_';
    }
    return name;
}

// The "name=" and "id=" fields of one CLIENT LIST line.
void fieldsOf(std::string_view line, std::string_view& id, std::string_view& name) {
    // A name holds no space (CLIENT SETNAME refuses one), so fields split at spaces.
    while (!line.empty()) {
        size_t sp = line.find(' ');
        std::string_view field = line.substr(0, sp);
        line.remove_prefix(sp == std::string_view::npos ? line.size() : sp + 1);
        if (!field.empty() && field.back() == '\r') field.remove_suffix(1);
        // Matching at the start of the field keeps "idle=" and "lib-name=" from being taken for
        // these two.
        if (field.starts_with("id=")) id = field.substr(3);
        if (field.starts_with("name=")) name = field.substr(5);
    }
}

// The lines of a CLIENT LIST text, each as its "id=" and "name=" fields.
template <class F>
void forEachClient(std::string_view clientList, F f) {
    while (!clientList.empty()) {
        size_t end = clientList.find('\n');
        std::string_view line = clientList.substr(0, end);
        clientList.remove_prefix(end == std::string_view::npos ? clientList.size() : end + 1);
        std::string_view id, name;
        fieldsOf(line, id, name);
        // Blank lines and lines without an id are skipped, as a client can only be ended by its id
        // here.
        if (!id.empty()) f(id, name);
    }
}

// Accepts just the form newRunId produces: 16 digits, lowercase.
bool isHexRun(std::string_view s) {
    if (s.size() != 16) return false;
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace

std::string newRunId() {
    std::random_device rd;
    std::string id;
    static constexpr char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) id += kHex[rd() % 16];
    return id;
}

std::string copyClientName(std::string_view source, std::string_view runId) {
    return sourceName(source) + "-" + std::string(runId);
}

std::vector<std::string> copyingClients(std::string_view clientList, std::string_view source,
                                        const CopyClients& pick) {
    const std::string bare = sourceName(source);
    const std::string mine = copyClientName(source, pick.runId);
    std::vector<std::string> ids;
    forEachClient(clientList, [&](std::string_view id, std::string_view name) {
        // The 17 extra characters are the dash and the 16 digits of a run id. The exact length
        // keeps a source whose name merely begins like this one from matching.
        const bool ours = name == bare || (name.size() == bare.size() + 17 &&
                                           name.starts_with(bare) && name[bare.size()] == '-');
        if (!ours) return;
        const bool thisRun = name == mine;
        // A bare name never equals mine, so AllBut selects it and Only does not.
        if (pick.which == CopyClients::Which::Only ? thisRun : !thisRun) ids.emplace_back(id);
    });
    return ids;
}

std::vector<CopyingClient> listCopyingClients(std::string_view clientList) {
    std::vector<CopyingClient> out;
    forEachClient(clientList, [&](std::string_view id, std::string_view name) {
        // The shortest name accepted has one source character, a dash and 16 digits after the
        // prefix: 18 in all.
        if (!name.starts_with(kPrefix) || name.size() < kPrefix.size() + 18) return;
        // Counted from the end because a source may hold dashes itself: "db-1" followed by a dash
        // and a run id still yields "db-1".
        const size_t dash = name.size() - 17;
        if (name[dash] != '-' || !isHexRun(name.substr(dash + 1))) return;
        out.push_back({std::string(id), std::string(name), std::string(name.substr(dash + 1)),
                       std::string(name.substr(kPrefix.size(), dash - kPrefix.size()))});
    });
    return out;
}

bool copiesFrom(const CopyingClient& c, std::string_view source) {
    return sourceName(source) == std::string(kPrefix) + c.source;
}

void endCopyingClients(RespConn& conn, std::string_view source, const CopyClients& pick) {
    // A server that will not list or end clients is read as it is.
    auto list = conn.call({"CLIENT", "LIST", "TYPE", "normal"});
    if (!list.ok() || list.value.type != Reply::Type::Bulk) return;
    // The list may be out of date by now, so a client that has already gone is no reason to stop.
    for (const std::string& id : copyingClients(list.value.str, source, pick))
        (void)conn.call({"CLIENT", "KILL", "ID", id});
}

// Overwrites whatever owner was there, without touching the hash's other fields, such as the
// checkpoint's position.
Error claimTarget(RespConn& conn, const std::string& key, const std::string& runId) {
    auto set = conn.call({"HSET", key, kOwnerField, runId});
    return set.err;
}

SyncCall callOn(RespConn& conn) {
    // Holds conn by reference, so the returned function must not outlive it. It flushes and reads
    // one reply, which is this command's only if no earlier reply is still unread.
    return [&conn](const std::vector<std::string_view>& args) -> Result<Reply> {
        std::string cmd;
        appendCommand(cmd, args);
        conn.appendEncoded(cmd);
        Reply r;
        if (Error e = conn.flush()) return {{}, e};
        if (Error e = conn.read(r)) return {{}, e};
        return {std::move(r), {}};
    };
}

Error checkOwner(const SyncCall& call, const std::string& key, const std::string& runId) {
    auto owner = call({"HGET", key, kOwnerField});
    if (!owner.ok()) return owner.err;
    if (owner.value.isError())
        return Error{"reading the target's owner: " + printable(owner.value.str),
                     ErrorKind::Refused};
    // A target without an owner passes: only a different run id counts as a takeover.
    if (owner.value.type != Reply::Type::Bulk || owner.value.str == runId) return {};
    // The kind matters to the caller: reconnect() gives up at once on Superseded but retries after
    // other errors.
    return Error{"another run of this copy (run " + printable(owner.value.str) +
                     ") took the target over: this one stops writing",
                 ErrorKind::Superseded};
}
