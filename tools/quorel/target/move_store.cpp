/*
 * Keeps one record per shard as fields of a single hash, so a write replaces that shard's record
 * and leaves the others alone. Each public method builds one command and passes it to call(),
 * which opens the connection when needed, keeps it for later calls and follows redirects. An error
 * answered by the server comes back from call() as a reply, not as a failure, so each caller tests
 * for both.
 */
#include "target/move_store.h"

#include "escape.h"
#include "keys/own_keys.h"
#include "wire/slot_map.h"

namespace {

// Counts resends, not sends: hops 0 to 3 make at most four attempts, and a fourth MOVED is handed
// back as the reply.
constexpr int kMaxRedirects = 3;

}  // namespace

// A MOVED answer sends the call on to the master it names, a few times at most.
Result<Reply> MoveStore::call(std::initializer_list<std::string_view> args) {
    if (addr_.empty()) addr_ = seed_;
    for (int hop = 0;; ++hop) {
        if (!conn_ || !conn_->valid()) {
            auto c = RespConn::open(addr_, "target", {access_, 2000, 5});
            if (!c.ok()) {
                // The next call starts from the seed again, since the master a redirect named may
                // be gone.
                addr_ = seed_;
                return {{}, c.err};
            }
            conn_ = std::move(c.value);
        }
        conn_->append(args);
        Reply r;
        Error e = conn_->flush();
        if (!e) e = conn_->read(r);
        if (e) {
            // A late answer on this connection would be taken for the next command's. The command
            // is not repeated here; the next call reconnects to the same address.
            conn_.reset();
            return {{}, e};
        }
        if (!r.isError() || !r.str.starts_with("MOVED ") || hop == kMaxRedirects) return {r, {}};
        auto host = conn_->addr().substr(0, conn_->addr().rfind(':'));
        auto to = parseRedirect(r.str, host);
        if (!to.ok()) return {r, {}};
        addr_ = to.value.addr;
        conn_.reset();
    }
}

Error MoveStore::put(const std::string& shard, const MoveRecord& r) {
    auto got = call({"HSET", kMovesKey, shard, formatMoveRecord(r)});
    if (!got.ok()) return got.err;
    if (got.value.isError())
        return Error{"target " + addr_ + ": HSET of the moves record: " + printable(got.value.str),
                     ErrorKind::Refused};
    return {};
}

Result<std::optional<MoveRecord>> MoveStore::get(const std::string& shard) {
    auto got = call({"HGET", kMovesKey, shard});
    if (!got.ok()) return {std::nullopt, got.err};
    if (got.value.isError())
        return {std::nullopt, Error{"target " + addr_ +
                                    ": HGET of the moves record: " + printable(got.value.str)}};
    // No record for this shard is a success without a value, distinct from a failed read.
    if (got.value.type == Reply::Type::Nil) return {std::nullopt, {}};
    auto r = parseMoveRecord(got.value.str);
    if (!r.ok()) return {std::nullopt, r.err};
    return {std::move(r.value), {}};
}

Result<std::map<std::string, MoveRecord>> MoveStore::all(std::string* unread) {
    auto got = call({"HGETALL", kMovesKey});
    if (!got.ok()) return {{}, got.err};
    const Reply& r = got.value;
    if (r.isError())
        return {{},
                Error{"target " + addr_ + ": HGETALL of the moves records: " + printable(r.str)}};
    std::map<std::string, MoveRecord> out;
    // RESP2 answers a flat list of field and value; RESP3 is not asked for.
    for (size_t i = 0; i + 1 < r.elements.size(); i += 2) {
        auto rec = parseMoveRecord(r.elements[i + 1].str);
        if (rec.ok()) {
            out[r.elements[i].str] = std::move(rec.value);
        } else if (unread) {
            *unread = printable(r.elements[i].str) + ": " + rec.err.msg;
        }
    }
    return {std::move(out), {}};
}
