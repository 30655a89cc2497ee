/*
 * Asks one source node about keys and slot ownership, and pairs its answers with the replication
 * offset it stood at. Both queries go through round, which opens the connection when needed, sends
 * the commands as one batch and reads the replies in the same order. INFO replication goes last in
 * each batch, so its offset covers any write the earlier answers reflect; passedBy then tells
 * whether a copy has reached that offset.
 */
#include "source/node_probe.h"

#include "escape.h"
#include "numbers.h"
#include "resp.h"
#include "wire/slot_map.h"

namespace {

// A key is on the node when it says so; a redirect says the node does not hold it.
Result<bool> present(const Reply& r) {
    if (r.type == Reply::Type::Integer) return {r.integer > 0, {}};
    if (r.isError() && (r.str.starts_with("MOVED ") || r.str.starts_with("ASK ")))
        return {false, {}};
    // Other errors, LOADING for one, are not taken as absence: the caller would otherwise conclude
    // that the key is gone.
    return {false, Error{"EXISTS answered \"" + printable(r.str) + "\""}};
}

}  // namespace

bool NodeOffset::passedBy(std::string_view id, int64_t at) const {
    if (id == replId) return at >= offset;
    // The history before a promotion: the node went on from offset2 on.
    return !replId2.empty() && id == replId2 && at >= offset;
}

Result<NodeOffset> parseNodeOffset(std::string_view info) {
    NodeOffset o;
    o.replId = std::string(infoField(info, "master_replid"));
    auto offset = parseInt(infoField(info, "master_repl_offset"), 0, INT64_MAX);
    if (o.replId.empty() || !offset.ok())
        return {{}, Error{"INFO replication names no replication id and offset"}};
    o.offset = offset.value;
    std::string_view id2 = infoField(info, "master_replid2");
    // A value of -1 parses, but the check below drops it, which leaves replId2 empty and passedBy
    // with no earlier history to consider.
    auto offset2 = parseInt(infoField(info, "second_repl_offset"), -1, INT64_MAX);
    if (!id2.empty() && id2.find_first_not_of('0') != std::string_view::npos && offset2.ok() &&
        offset2.value >= 0) {
        o.replId2 = std::string(id2);
        o.offset2 = offset2.value;
    }
    return {std::move(o), {}};
}

Error NodeProbe::ensureOpen() {
    if (conn_ && conn_->valid()) return {};
    auto c = RespConn::open(addr_, "source node", {access_, 2000, 5});
    if (!c.ok()) return c.err;
    // A replica answers reads of its master's slots only after READONLY; a master ignores it.
    (void)c.value.call({"READONLY"});
    conn_ = std::move(c.value);
    return {};
}

// The commands in one round trip; a lost connection is opened again on the next round.
Result<std::vector<Reply>> NodeProbe::round(
    const std::vector<std::vector<std::string_view>>& cmds) {
    if (Error e = ensureOpen()) return {{}, e};
    std::string encoded;
    for (const auto& c : cmds) appendCommand(encoded, c);
    conn_->appendEncoded(encoded);
    std::vector<Reply> out(cmds.size());
    Error e = conn_->flush();
    for (size_t i = 0; !e && i < cmds.size(); ++i) e = conn_->read(out[i]);
    if (e) {
        // Replies not yet read would be taken for answers to the next batch, so the connection is
        // dropped, not reused.
        conn_.reset();
        return {{}, e};
    }
    return {std::move(out), {}};
}

Result<KeysOnNode> NodeProbe::keys(int slot, const std::vector<std::string>& keys) {
    // Held in a named string because cmds stores views, which must stay valid until round has
    // encoded them.
    const std::string s = std::to_string(slot);
    std::vector<std::vector<std::string_view>> cmds;
    for (const std::string& k : keys) cmds.push_back({"EXISTS", k});
    cmds.push_back({"CLUSTER", "COUNTKEYSINSLOT", s});
    cmds.push_back({"INFO", "replication"});
    auto r = round(cmds);
    if (!r.ok()) return {{}, r.err};
    KeysOnNode k;
    for (size_t i = 0; i < keys.size(); ++i) {
        auto p = present(r.value[i]);
        if (!p.ok()) return {{}, p.err.within("source node " + addr_)};
        k.anyPresent = k.anyPresent || p.value;
    }
    // With two keys, replies 0 and 1 are EXISTS, 2 is the count and 3 is INFO. An error in place
    // of the count leaves slotKeys at -1.
    const Reply& count = r.value[keys.size()];
    if (count.type == Reply::Type::Integer) k.slotKeys = count.integer;
    auto offset = parseNodeOffset(r.value.back().str);
    if (!offset.ok()) return {{}, offset.err.within("source node " + addr_)};
    k.offset = std::move(offset.value);
    return {std::move(k), {}};
}

Result<std::pair<ShardMoves, NodeOffset>> NodeProbe::shard() {
    auto r = round({{"CLUSTER", "NODES"}, {"INFO", "replication"}});
    if (!r.ok()) return {{}, r.err};
    // Checked before parsing so that the node's own error text is reported; shardMoves would take
    // it for a malformed line.
    if (r.value[0].isError())
        return {{},
                Error{"source node " + addr_ + ": CLUSTER NODES: " + printable(r.value[0].str)}};
    auto moves = shardMoves(r.value[0].str, addr_);
    if (!moves.ok()) return {{}, moves.err.within("source node " + addr_)};
    auto offset = parseNodeOffset(r.value[1].str);
    if (!offset.ok()) return {{}, offset.err.within("source node " + addr_)};
    return {{std::move(moves.value), std::move(offset.value)}, {}};
}
