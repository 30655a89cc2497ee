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

// The EXEC of a transaction: a refused one names each command it refused where it says which.
bool accountedExec(Stats& stats, const Pending& p, const Reply& r, const Reply* err) {
    if (!err) {
        stats.commandsApplied.fetch_add(p.unitCommands, std::memory_order_relaxed);
        return true;
    }
    if (p.batch.empty() || r.type != Reply::Type::Array) return false;
    for (size_t i = 0; i < r.elements.size(); ++i) {
        const Reply* e = r.elements[i].firstError();
        if (!e) continue;
        stats.commandsFailed.fetch_add(1, std::memory_order_relaxed);
        refusal(stats, "apply " + printable(i < p.batch.size() ? p.batch[i] : p.what) +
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
            if (accountedExec(stats, p, r, err)) return;
            break;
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
