#include "snapshot/rebuild_sink.h"

#include <cmath>
#include <cstdio>

#include "keys/own_keys.h"

namespace {

std::string idText(StreamId id) {
    return std::to_string(id.ms) + "-" + std::to_string(id.seq);
}

// The shortest text that reads back as the same double; infinities as the server spells them.
std::string scoreText(double score) {
    if (std::isinf(score)) return score > 0 ? "inf" : "-inf";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.17g", score);
    return buf;
}

}  // namespace

std::string RebuildSink::temporaryKey(std::string_view key) {
    return ::temporaryKey(key);
}

RebuildSink::RebuildSink(std::string key, Options opts, Emit emit,
                         std::optional<LongArgument> longArg)
    : key_(std::move(key)),
      tmp_(temporaryKey(key_)),
      opts_(opts),
      emit_(std::move(emit)),
      longArg_(std::move(longArg)) {}

bool RebuildSink::streams(const Piece& p) const {
    return longArg_ && (opts_.maxLongArgument == 0 || p.total <= opts_.maxLongArgument);
}

Error RebuildSink::streamPiece(std::string_view command, const Piece& p) {
    if (p.offset == 0) {
        const std::string_view head[] = {command, tmp_};
        ++commands_;
        if (Error e = longArg_->begin(head, p.total)) return e;
    }
    return longArg_->piece(p.bytes);
}

Error RebuildSink::send(std::vector<std::string>& args) {
    std::vector<std::string_view> views(args.begin(), args.end());
    ++commands_;
    return emit_(views);
}

Error RebuildSink::add(std::string_view command, std::initializer_list<std::string_view> parts) {
    if (!batchCommand_.empty() && batchCommand_ != command)
        if (Error e = flush()) return e;
    batchCommand_ = command;
    for (std::string_view p : parts) {
        batch_.emplace_back(p);
        batchBytes_ += p.size();
    }
    ++batchItems_;
    ++added_;
    if (batchItems_ >= opts_.batchElements || batchBytes_ >= opts_.batchBytes) return flush();
    return {};
}

Error RebuildSink::flush() {
    if (batchCommand_.empty()) return {};
    std::vector<std::string> args{batchCommand_, tmp_};
    args.insert(args.end(), std::make_move_iterator(batch_.begin()),
                std::make_move_iterator(batch_.end()));
    batch_.clear();
    batchCommand_.clear();
    batchItems_ = batchBytes_ = 0;
    if (Error e = send(args)) return e;
    // A field's expiry can be set only once the field exists.
    for (auto& [field, ms] : batchTtls_) {
        std::vector<std::string> ttl{"HPEXPIREAT", tmp_, std::to_string(ms), "FIELDS", "1", field};
        if (Error e = send(ttl)) return e;
    }
    batchTtls_.clear();
    return {};
}

Error RebuildSink::begin(ValueKind kind, uint8_t) {
    kind_ = kind;
    // A run killed half-way may have left the temporary key behind; a large one is freed
    // beside the target's main thread.
    std::vector<std::string> del{"UNLINK", tmp_};
    return send(del);
}

Error RebuildSink::stringPiece(const Piece& p) {
    // The target refuses every command that would make it longer than its limit.
    if (p.offset == 0 && opts_.maxStringBytes > 0 && p.total > opts_.maxStringBytes)
        tooLong_ = p.total;
    if (tooLong_ > 0) return {};
    if (p.offset == 0 && p.last()) {
        std::vector<std::string> args{"SET", tmp_, std::string(p.bytes)};
        return send(args);
    }
    if (streams(p)) return streamPiece("SET", p);
    // The whole length at once: a string grown piece by piece is copied whole at each growth,
    // which makes every later piece cost the target as much as the string so far.
    if (p.offset == 0) {
        std::vector<std::string> size{"SETRANGE", tmp_, std::to_string(p.total - 1),
                                      std::string(1, '\0')};
        if (Error e = send(size)) return e;
    }
    std::vector<std::string> args{"SETRANGE", tmp_, std::to_string(p.offset), std::string(p.bytes)};
    return send(args);
}

Error RebuildSink::listElement(const Piece& p) {
    if (p.offset == 0 && p.last()) return add("RPUSH", {p.bytes});
    if (streams(p)) {
        if (p.offset == 0) {
            ++added_;
            // The elements before it go first.
            if (Error e = flush()) return e;
        }
        return streamPiece("RPUSH", p);
    }
    // An element stored on its own arrives in pieces; RPUSH needs it whole.
    if (p.offset == 0) element_.clear();
    element_.append(p.bytes);
    if (!p.last()) return {};
    Error e = add("RPUSH", {element_});
    element_.clear();
    element_.shrink_to_fit();
    return e;
}

Error RebuildSink::setMember(std::string_view m) {
    return add("SADD", {m});
}

Error RebuildSink::zsetMember(std::string_view m, double score) {
    return add("ZADD", {scoreText(score), m});
}

Error RebuildSink::hashField(std::string_view f, std::string_view v, int64_t expireMs) {
    if (expireMs >= 0 && expireMs <= opts_.nowMs) {
        ++fieldsExpired_;
        return {};
    }
    if (expireMs >= 0 && !opts_.fieldExpiry) ++fieldTtlsDropped_;
    if (expireMs >= 0 && opts_.fieldExpiry) batchTtls_.emplace_back(std::string(f), expireMs);
    return add("HSET", {f, v});
}

Error RebuildSink::streamEntry(StreamId id, std::span<const StreamField> fields) {
    std::vector<std::string> args{"XADD", tmp_, idText(id)};
    for (const StreamField& f : fields) {
        args.emplace_back(f.field);
        args.emplace_back(f.value);
    }
    streamHasEntries_ = true;
    return send(args);
}

Error RebuildSink::streamMeta(const StreamMeta& m) {
    if (!streamHasEntries_) {
        // XSETID needs the stream to exist: an entry added and trimmed at once makes it.
        StreamId first = m.lastId.ms == 0 && m.lastId.seq == 0 ? StreamId{0, 1} : m.lastId;
        std::vector<std::string> make{"XADD", tmp_, "MAXLEN", "0", idText(first), "f", "v"};
        if (Error e = send(make)) return e;
    }
    std::vector<std::string> setid{"XSETID", tmp_, idText(m.lastId)};
    if (m.version >= 2) {
        setid.insert(setid.end(), {"ENTRIESADDED", std::to_string(m.entriesAdded), "MAXDELETEDID",
                                   idText(m.maxDeletedId)});
    }
    return send(setid);
}

Error RebuildSink::streamGroup(const StreamGroup& g) {
    group_ = g.name;
    groupPending_.clear();
    std::vector<std::string> create{"XGROUP", "CREATE", tmp_, group_, idText(g.lastDeliveredId)};
    if (g.entriesRead >= 0)
        create.insert(create.end(), {"ENTRIESREAD", std::to_string(g.entriesRead)});
    return send(create);
}

Error RebuildSink::streamGroupPending(const StreamPending& p) {
    groupPending_[p.id] = p;
    return {};
}

Error RebuildSink::streamConsumer(const StreamConsumer& c) {
    consumer_ = c.name;
    std::vector<std::string> create{"XGROUP", "CREATECONSUMER", tmp_, group_, consumer_};
    return send(create);
}

Error RebuildSink::streamConsumerPending(StreamId id) {
    auto it = groupPending_.find(id);
    if (it == groupPending_.end()) return Error{"pending ID " + idText(id) + " not in its group"};
    const StreamPending& p = it->second;
    std::vector<std::string> claim{"XCLAIM",     tmp_,
                                   group_,       consumer_,
                                   "0",          idText(id),
                                   "TIME",       std::to_string(p.deliveryTimeMs),
                                   "RETRYCOUNT", std::to_string(p.deliveryCount),
                                   "FORCE",      "JUSTID"};
    return send(claim);
}

Error RebuildSink::end() {
    if (tooLong_ > 0) return {};
    if (Error e = flush()) return e;
    // A hash whose fields had all expired leaves nothing to put in place.
    if (added_ == 0 && kind_ == ValueKind::Hash) return {};
    if (opts_.expireMs >= 0) {
        std::vector<std::string> expire{"PEXPIREAT", tmp_,
                                        std::to_string(std::max<int64_t>(opts_.expireMs, 1))};
        if (Error e = send(expire)) return e;
    }
    std::vector<std::string> rename{opts_.replace ? "RENAME" : "RENAMENX", tmp_, key_};
    if (Error e = send(rename)) return e;
    if (opts_.replace) return {};
    // Without REPLACE an existing key stays, as RESTORE would leave it; the copy goes.
    std::vector<std::string> del{"UNLINK", tmp_};
    return send(del);
}
