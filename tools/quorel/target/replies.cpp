// How the target's answer to each command the tool sent is counted and explained.

#include <string>

#include "escape.h"
#include "log.h"
#include "resp.h"
#include "target/connection.h"

namespace {

void refusal(Stats& stats, std::string msg) {
    logVerbatim(msg);
    stats.setLastError(std::move(msg));
}

// A key put in place: by RESTORE, by SET, or by the rename that ends a rebuilt value. SET NX
// and RENAMENX answer nil and 0 where RESTORE would answer BUSYKEY.
void accountKey(Stats& stats, const Pending& p, const Reply& r, const Reply* err) {
    const bool restore = p.kind == Pending::Kind::Restore;
    bool taken = restore &&
                 ((r.type == Reply::Type::Integer && r.integer == 0) || r.type == Reply::Type::Nil);
    if (!err && !taken) {
        if (restore) stats.keysRestored.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    stats.keysFailed.fetch_add(1, std::memory_order_relaxed);
    refusal(stats,
            (restore ? "restore" : "rebuild") + std::string(" key \"") + printable(p.what) +
                "\" failed: " +
                (taken ? std::string("the target already holds the key") : printable(err->str)));
}

size_t streamCommands(const Pending& p) {
    if (p.batch.empty()) return p.unitCommands;
    size_t n = 0;
    for (const QueuedCommand& q : p.batch) n += q.fromStream;
    return n;
}

// The EXEC of a transaction: each command counted by its place in the answer, as applied or,
// named, as refused; one that did not run at all (EXECABORT) counts every command refused.
bool accountedExec(Stats& stats, const Pending& p, const Reply& r) {
    if (r.type != Reply::Type::Array) {
        const size_t n = streamCommands(p);
        if (n == 0 || !r.isError()) return false;
        stats.commandsFailed.fetch_add(n, std::memory_order_relaxed);
        refusal(stats, "apply a transaction of " + std::to_string(n) +
                           " commands failed, none of them applied: " + printable(r.str));
        return true;
    }
    for (size_t i = 0; i < r.elements.size(); ++i) {
        const bool listed = i < p.batch.size();
        const bool fromStream = listed ? p.batch[i].fromStream : i < p.unitCommands;
        const Reply* e = r.elements[i].firstError();
        if (fromStream && !e) {
            stats.commandsApplied.fetch_add(1, std::memory_order_relaxed);
            continue;
        }
        if (!e) continue;
        if (fromStream) stats.commandsFailed.fetch_add(1, std::memory_order_relaxed);
        refusal(stats, "apply " + printable(listed ? p.batch[i].what : p.what) +
                           " failed: " + printable(e->str));
    }
    return true;
}

}  // namespace

void accountReply(Stats& stats, const Pending& p, const Reply& r) {
    if (p.streamStart >= 0) stats.acks.answered(p.streamStart);
    const Reply* err = r.firstError();
    switch (p.kind) {
        case Pending::Kind::Restore:
        case Pending::Kind::Rebuild:
            accountKey(stats, p, r, err);
            return;
        case Pending::Kind::Apply:
            if (!err) {
                stats.commandsApplied.fetch_add(1, std::memory_order_relaxed);
                return;
            }
            break;
        case Pending::Kind::Exec:
            if (accountedExec(stats, p, r)) return;
            break;
        case Pending::Kind::Queued:
            // Counted by the EXEC, which the refusal aborts; said here, where it names its cause.
            if (err)
                logVerbatim("apply " + printable(p.what) +
                            " refused when queued: " + printable(err->str));
            return;
        case Pending::Kind::Function:
            if (!err) return;
            break;
        case Pending::Kind::Internal:
        case Pending::Kind::TxPart:
        case Pending::Kind::Floor:
            return;
    }
    stats.commandsFailed.fetch_add(1, std::memory_order_relaxed);
    refusal(stats, "apply " + printable(p.what) + " failed: " + printable(err->str));
}

// The texts a server answers RESTORE with when it cannot read the payload's format.
bool refusedAsUnknown(const Reply& r) {
    return r.isError() &&
           (r.str.find("DUMP payload version or checksum are wrong") != std::string::npos ||
            r.str.find("Bad data format") != std::string::npos);
}
