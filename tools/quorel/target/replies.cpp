// How the target's answer to each command the tool sent is counted and explained.

#include <string>

#include "escape.h"
#include "log.h"
#include "resp.h"
#include "target/connection.h"

void accountReply(Stats& stats, const Pending& p, const Reply& r) {
    if (p.streamStart >= 0) stats.acks.answered(p.streamStart);
    const Reply* err = r.firstError();
    switch (p.kind) {
        case Pending::Kind::Restore:
        case Pending::Kind::Rebuild: {
            // A rebuilt value is put in place by RENAMENX and a string sent as SET NX, both
            // sent as restores, which answer 0 and nil where RESTORE would answer BUSYKEY.
            bool taken =
                p.kind == Pending::Kind::Restore &&
                ((r.type == Reply::Type::Integer && r.integer == 0) || r.type == Reply::Type::Nil);
            if (!err && !taken) {
                if (p.kind == Pending::Kind::Restore)
                    stats.keysRestored.fetch_add(1, std::memory_order_relaxed);
                return;
            }
            stats.keysFailed.fetch_add(1, std::memory_order_relaxed);
            std::string msg =
                (p.kind == Pending::Kind::Restore ? "restore" : "rebuild") +
                std::string(" key \"") + printable(p.what) + "\" failed: " +
                (taken ? std::string("the target already holds the key") : printable(err->str));
            logVerbatim(msg);
            stats.setLastError(std::move(msg));
            return;
        }
        case Pending::Kind::Apply:
            if (!err) {
                stats.commandsApplied.fetch_add(1, std::memory_order_relaxed);
                return;
            }
            break;
        case Pending::Kind::Exec:
            if (!err) stats.commandsApplied.fetch_add(p.unitCommands, std::memory_order_relaxed);
            if (!err) return;
            if (!p.batch.empty() && r.type == Reply::Type::Array) {
                for (size_t i = 0; i < r.elements.size(); ++i) {
                    const Reply* e = r.elements[i].firstError();
                    if (!e) continue;
                    stats.commandsFailed.fetch_add(1, std::memory_order_relaxed);
                    std::string msg = "apply ";
                    msg += printable(i < p.batch.size() ? p.batch[i] : p.what);
                    msg += " failed: ";
                    msg += printable(e->str);
                    logVerbatim(msg);
                    stats.setLastError(std::move(msg));
                }
                return;
            }
            break;
        case Pending::Kind::Function:
            if (!err) return;
            break;
        case Pending::Kind::Internal:
        case Pending::Kind::TxPart:
            return;
    }
    stats.commandsFailed.fetch_add(1, std::memory_order_relaxed);
    std::string msg = "apply " + printable(p.what) + " failed: " + printable(err->str);
    logVerbatim(msg);
    stats.setLastError(std::move(msg));
}

// The texts a server answers RESTORE with when it cannot read the payload's format.
bool refusedAsUnknown(const Reply& r) {
    return r.isError() &&
           (r.str.find("DUMP payload version or checksum are wrong") != std::string::npos ||
            r.str.find("Bad data format") != std::string::npos);
}
