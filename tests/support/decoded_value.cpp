/*
 * Collects the callbacks of one decoded value into plain containers and renders them as one line
 * of text that tests can compare. Strings and list elements may arrive in several pieces, which
 * are checked for position and joined; the open flags carry that state from call to call, and
 * end() fails if a piece is still awaited. Stream callbacks depend on order: pending entries and
 * consumers attach to the group or consumer added last. text() then sorts the kinds whose order
 * carries no meaning, so arrival order doesn't affect a comparison.
 */
#include "support/decoded_value.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

std::string streamIdText(StreamId id) {
    return std::to_string(id.ms) + "-" + std::to_string(id.seq);
}

std::string quoted(std::string_view s) {
    std::string out = "\"";
    // Unsigned, so that bytes from 0x80 up aren't sign-extended when printed as hex: 0xFF gives
    // \xff.
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c >= 0x20 && c < 0x7F) {
            out.push_back(static_cast<char>(c));
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return out + "\"";
}

std::string scoreText(double d) {
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
    char buf[40];
    // Tries more digits until the text parses back to d: 0.25 gives "0.2" at precision 1, then
    // "0.25" at 2. 17 significant digits are enough for any finite double.
    for (int precision = 1; precision <= 17; ++precision) {
        std::snprintf(buf, sizeof buf, "%.*g", precision, d);
        if (std::strtod(buf, nullptr) == d) break;
    }
    return buf;
}

Error DecodedValue::begin(ValueKind k, uint8_t t) {
    kind = k;
    type = t;
    ++begins;
    return {};
}

Error DecodedValue::end() {
    ++ends;
    if (elementOpen_ || stringOpen_) return Error{"value ended inside an element"};
    return {};
}

Error DecodedValue::piece(const Piece& p, std::string& into, bool& open) {
    // The offset must equal the bytes gathered so far: after pieces of 4 and 3 bytes, the next
    // must say 7. A first piece must say 0. On a mismatch neither the text nor the open flag
    // changes.
    if (p.offset != (open ? into.size() : 0)) return Error{"piece out of place"};
    if (!open) into.clear();
    into.append(p.bytes);
    ++pieces;
    largestPiece = std::max(largestPiece, p.bytes.size());
    open = !p.last();
    return {};
}

Error DecodedValue::stringPiece(const Piece& p) {
    return piece(p, string, stringOpen_);
}

Error DecodedValue::listElement(const Piece& p) {
    // Only the first piece of an element adds a slot; later ones extend the last slot. An empty
    // element still gets its own.
    if (!elementOpen_) elements.emplace_back();
    return piece(p, elements.back(), elementOpen_);
}

Error DecodedValue::setMember(std::string_view m) {
    elements.emplace_back(m);
    return {};
}

Error DecodedValue::zsetMember(std::string_view m, double score) {
    zset.emplace_back(std::string(m), score);
    return {};
}

Error DecodedValue::hashField(std::string_view f, std::string_view v, int64_t expireMs) {
    hash.push_back({std::string(f), std::string(v), expireMs});
    return {};
}

Error DecodedValue::streamEntry(StreamId id, std::span<const StreamField> fields) {
    Entry e{id, {}};
    for (const auto& f : fields) e.fields.emplace_back(f.field, f.value);
    entries.push_back(std::move(e));
    return {};
}

Error DecodedValue::streamMeta(const StreamMeta& m) {
    meta = m;
    return {};
}

Error DecodedValue::streamGroup(const StreamGroup& g) {
    groups.push_back({std::string(g.name), g.lastDeliveredId, g.entriesRead, {}, {}});
    return {};
}

Error DecodedValue::streamGroupPending(const StreamPending& p) {
    // Needs an earlier streamGroup(), since back() on an empty vector is undefined.
    groups.back().pending.push_back(p);
    return {};
}

Error DecodedValue::streamConsumer(const StreamConsumer& c) {
    groups.back().consumers.push_back({std::string(c.name), c.seenTimeMs, c.activeTimeMs, {}});
    return {};
}

Error DecodedValue::streamConsumerPending(StreamId id) {
    // Needs both a group and a consumer in it, for the same reason.
    groups.back().consumers.back().pending.push_back(id);
    return {};
}

Error DecodedValue::moduleValue(uint64_t id) {
    moduleId = id;
    return {};
}

Error DecodedValue::moduleBytes(std::string_view raw) {
    moduleRaw.append(raw);
    ++pieces;
    largestPiece = std::max(largestPiece, raw.size());
    return {};
}

namespace {

// Entries, groups and pending lists keep their arrival order here; nothing is sorted.
std::string streamText(const DecodedValue& v) {
    const StreamMeta& m = v.meta;
    std::string out = "stream len=" + std::to_string(m.length) + " last=" + streamIdText(m.lastId) +
                      " first=" + streamIdText(m.firstId) +
                      " maxdel=" + streamIdText(m.maxDeletedId) +
                      " added=" + std::to_string(m.entriesAdded);
    for (const auto& e : v.entries) {
        out.append(" ").append(streamIdText(e.id)).append("{");
        for (const auto& [f, val] : e.fields) out += quoted(f) + "=" + quoted(val) + ",";
        out += "}";
    }
    for (const auto& g : v.groups) {
        out += " group " + quoted(g.name) + " last=" + streamIdText(g.lastId) +
               " read=" + std::to_string(g.entriesRead) + " pel[";
        for (const auto& p : g.pending)
            out += streamIdText(p.id) + "@" + std::to_string(p.deliveryTimeMs) + "*" +
                   std::to_string(p.deliveryCount) + ",";
        out += "]";
        for (const auto& c : g.consumers) {
            out += " consumer " + quoted(c.name) + " seen=" + std::to_string(c.seen) +
                   " active=" + std::to_string(c.active) + " [";
            for (const auto& id : c.pending) out += streamIdText(id) + ",";
            out += "]";
        }
    }
    return out;
}

}  // namespace

std::string DecodedValue::text() const {
    std::vector<std::string> parts;
    switch (kind) {
        case ValueKind::String:
            return "string " + quoted(string);
        case ValueKind::List:
        case ValueKind::Set:
            for (const auto& e : elements) parts.push_back(quoted(e));
            // Lists share this branch but stay unsorted, because their order is part of the value.
            if (kind == ValueKind::Set) std::sort(parts.begin(), parts.end());
            break;
        case ValueKind::Zset: {
            // Sorts a copy, as text() is const and zset keeps the order of delivery.
            auto sorted = zset;
            std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
                // Equal scores fall back to the member, so ties have one fixed order.
                return a.second != b.second ? a.second < b.second : a.first < b.first;
            });
            for (const auto& [m, s] : sorted) parts.push_back(quoted(m) + "=" + scoreText(s));
            break;
        }
        case ValueKind::Hash:
            for (const auto& f : hash) {
                parts.push_back(quoted(f.field) + "=" + quoted(f.value));
                // A negative expiry means none and prints nothing; a field expiring at 1500 reads
                // "f"="v"@1500.
                if (f.expireMs >= 0) parts.back().append("@").append(std::to_string(f.expireMs));
            }
            std::sort(parts.begin(), parts.end());
            break;
        case ValueKind::Stream:
            return streamText(*this);
        case ValueKind::Module: {
            std::string out = "module " + std::to_string(moduleId) + " ";
            char buf[4];
            for (unsigned char c : moduleRaw) {
                std::snprintf(buf, sizeof buf, "%02x", c);
                out += buf;
            }
            return out;
        }
    }
    // An empty collection yields just the kind's name.
    std::string out = valueKindName(kind);
    for (const auto& p : parts) out += " " + p;
    return out;
}
