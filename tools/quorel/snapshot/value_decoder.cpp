/*
 * Turns one serialized value into calls on a ValueSink. Decoder::value maps the type byte to a
 * kind, opens the sink, runs that kind's method and closes the sink if nothing failed. Elements
 * stored one by one go from the reader to the sink directly, while packed containers are read
 * whole into blob_ and walked by a cursor, with one loop per kind shared by ziplists and
 * listpacks. Blob errors pass through wrap() to gain the reader's position, and sinkFailed_ keeps
 * the sink's own errors out of that.
 */
#include "snapshot/value_decoder.h"

#include <cmath>
#include <cstdlib>
#include <string_view>

#include "snapshot/encodings.h"
#include "snapshot/stream_value.h"
#include "snapshot/value_walker.h"

namespace {

// Field expiry times past this are corrupt (the server's own limit for stored expiries).
constexpr uint64_t kMaxFieldExpiry = (uint64_t{1} << 48) - 1;

// Presents a packed element, which is already in memory, as a single piece at offset 0 whose total
// is its own size.
Piece whole(std::string_view s) {
    return Piece{s, 0, s.size()};
}

// Reads n items of a tuple; got is false when the blob ends before the first of them.
Error nextTuple(PackedCursor& c, PackedItem* items, int n, bool& got) {
    for (int i = 0; i < n; ++i) {
        if (Error e = c.next(items[i], got)) return e;
        if (!got) {
            // Running out before the first item is the normal end of the container. Later than
            // that, a tuple is cut short: with n = 2 and five items, the third call finds the
            // fifth item but no partner.
            if (i == 0) return {};
            return Error{"element count is not a multiple of " + std::to_string(n)};
        }
    }
    return {};
}

// The text itself stays out of the message: it is data, and errors end up in logs.
Error parseScore(std::string_view text, double& score) {
    // strtod needs a terminating zero, which a view does not promise, hence the copy.
    std::string s(text);
    char* end = nullptr;
    score = std::strtod(s.c_str(), &end);
    // Text left over after the number is refused: for "1.5x" strtod stops after 3 of 4 bytes.
    // Empty text needs its own test, because there end equals the start, which is also the end.
    if (s.empty() || end != s.c_str() + s.size())
        return Error{"score of " + std::to_string(s.size()) + " bytes is not a number"};
    return {};
}

// strtod and the binary form can both yield NaN, so packed and plain sorted sets alike come
// through here. Infinities pass.
Error checkScore(double score) {
    if (std::isnan(score)) return Error{"NaN score"};
    return {};
}

// Serves one value. a_, b_ and blob_ are buffers reused from element to element, and the sink is
// given views into them, so each element must be delivered before the next is read.
class Decoder {
  public:
    Decoder(SnapshotReader& r, ValueSink& sink) : r_(r), sink_(sink) {}
    Error value(uint8_t type, const std::function<Error()>& beforeEnd);

  private:
    Error list(uint8_t type);
    Error listNode(uint8_t type);
    Error plainElement(bool isNode);
    Error set(uint8_t type);
    Error zset(uint8_t type);
    Error hash(uint8_t type);
    Error hashWithTtls(uint8_t type);
    Error valkeyHash2();
    Error module();

    Error blob(const char* what);
    // Errors of the blob decoders get the reader's position; the sink's pass as they are.
    Error wrap(Error e) { return e && !sinkFailed_ ? r_.fail(e.msg) : e; }
    // Sink calls made inside a blob decoder must go through here, or wrap() would take their
    // errors for decoding errors. Each call overwrites the flag, which works because the first
    // error ends the loop.
    Error toSink(Error e) {
        sinkFailed_ = static_cast<bool>(e);
        return e;
    }
    Error packedList(PackedCursor& c);
    Error packedSet(PackedCursor& c);
    Error packedZset(PackedCursor& c);
    Error packedHash(PackedCursor& c, bool withTtls);

    SnapshotReader& r_;
    ValueSink& sink_;
    std::string a_, b_, blob_;
    bool sinkFailed_ = false;
};

// Leaves the container in blob_, where the next call replaces it.
Error Decoder::blob(const char* what) {
    if (Error e = r_.readString(blob_)) return e;
    if (blob_.empty()) return r_.fail(std::string("empty ") + what);
    return {};
}

Error Decoder::packedList(PackedCursor& c) {
    PackedItem it;
    // The loop has no condition of its own: it ends at the cursor's end or at the first error.
    for (bool got;;) {
        if (Error e = c.next(it, got)) return e;
        if (!got) return {};
        if (Error e = toSink(sink_.listElement(whole(it.text())))) return e;
    }
}

// The ziplist form is one blob for the whole list; the other forms are a count followed by that
// many nodes.
Error Decoder::list(uint8_t type) {
    if (type == kRdbListZiplist) {
        if (Error e = blob("ziplist")) return e;
        ZiplistCursor c(blob_);
        return wrap(packedList(c));
    }
    uint64_t n;
    if (Error e = r_.readLen(n)) return e;
    for (uint64_t i = 0; i < n; ++i)
        if (Error e = listNode(type)) return e;
    return {};
}

// One element of a linked list, or one quicklist node: a plain element or a packed blob.
Error Decoder::listNode(uint8_t type) {
    // The linked list holds plain elements and the first quicklist form packed nodes, neither with
    // a marker. The second quicklist form stores the container kind before each node, which
    // replaces this default.
    uint64_t container = type == kRdbList ? kQuicklistPlain : kQuicklistPacked;
    if (type == kRdbListQuicklist2)
        if (Error e = r_.readLen(container)) return e;
    if (container == kQuicklistPlain) return plainElement(type != kRdbList);
    if (container != kQuicklistPacked)
        return r_.fail("unknown list node container " + std::to_string(container));
    if (Error e = blob("list node")) return e;
    // The first quicklist form packs its nodes as ziplists, the second as listpacks.
    if (type == kRdbListQuicklist) {
        ZiplistCursor c(blob_);
        return wrap(packedList(c));
    }
    ListpackCursor c(blob_);
    return wrap(packedList(c));
}

// Streamed in pieces, however long; a node may not be empty, an element of the old form may.
Error Decoder::plainElement(bool isNode) {
    bool emptyNode = false;
    Error e = r_.readStringPieces([&](const Piece& p) {
        // An empty node is only noted here and reported after the read, so that its error comes
        // from r_.fail. This depends on an empty string still arriving as a piece with total 0.
        emptyNode = isNode && p.total == 0;
        return emptyNode ? Error{} : sink_.listElement(p);
    });
    // Returned unchanged, as it may be the sink's own error.
    if (e) return e;
    if (emptyNode) return r_.fail("empty list node");
    return {};
}

Error Decoder::packedSet(PackedCursor& c) {
    PackedItem it;
    for (bool got;;) {
        if (Error e = c.next(it, got)) return e;
        if (!got) return {};
        if (Error e = toSink(sink_.setMember(it.text()))) return e;
    }
}

// The plain form is a count and strings read one at a time; the intset and listpack forms are one
// blob.
Error Decoder::set(uint8_t type) {
    if (type == kRdbSet) {
        uint64_t n;
        if (Error e = r_.readLen(n)) return e;
        for (uint64_t i = 0; i < n; ++i) {
            if (Error e = r_.readString(a_)) return e;
            if (Error e = sink_.setMember(a_)) return e;
        }
        return {};
    }
    if (Error e = blob(type == kRdbSetIntset ? "intset" : "listpack")) return e;
    // An intset yields integers, passed on as decimal text so that the sink sees members in one
    // form whatever the encoding.
    if (type == kRdbSetIntset)
        return wrap(
            decodeIntset(blob_, [&](int64_t v) { return toSink(sink_.setMember(decimal(v))); }));
    ListpackCursor c(blob_);
    return wrap(packedSet(c));
}

Error Decoder::packedZset(PackedCursor& c) {
    PackedItem item[2];
    for (bool got;;) {
        if (Error e = nextTuple(c, item, 2, got)) return e;
        if (!got) return {};
        // A score stored as an integer is used directly; for a text score this first value is
        // overwritten by parseScore.
        double score = static_cast<double>(item[1].num);
        if (!item[1].isInt)
            if (Error e = parseScore(item[1].str, score)) return e;
        if (Error e = checkScore(score)) return e;
        if (Error e = toSink(sink_.zsetMember(item[0].text(), score))) return e;
    }
}

Error Decoder::zset(uint8_t type) {
    if (type == kRdbZsetZiplist || type == kRdbZsetListpack) {
        if (Error e = blob("sorted set blob")) return e;
        if (type == kRdbZsetZiplist) {
            ZiplistCursor c(blob_);
            return wrap(packedZset(c));
        }
        ListpackCursor c(blob_);
        return wrap(packedZset(c));
    }
    uint64_t n;
    if (Error e = r_.readLen(n)) return e;
    for (uint64_t i = 0; i < n; ++i) {
        double score;
        if (Error e = r_.readString(a_)) return e;
        // The second plain form stores scores as binary doubles, the first as text.
        Error e = type == kRdbZset2 ? r_.readBinaryDouble(score) : r_.readTextDouble(score);
        if (e) return e;
        // This path has no wrap() around it, so the position is added here.
        if (Error e2 = checkScore(score)) return r_.fail(e2.msg);
        if (Error e2 = sink_.zsetMember(a_, score)) return e2;
    }
    return {};
}

// Walks tuples of field and value, or of field, value and expiry. Errors carry no position; the
// callers wrap them.
Error Decoder::packedHash(PackedCursor& c, bool withTtls) {
    PackedItem item[3];
    const int width = withTtls ? 3 : 2;
    for (bool got;;) {
        if (Error e = nextTuple(c, item, width, got)) return e;
        if (!got) return {};
        int64_t expire = -1;
        if (withTtls) {
            // The sign is tested before the cast, which would make a negative number huge.
            if (!item[2].isInt || item[2].num < 0 || uint64_t(item[2].num) > kMaxFieldExpiry)
                return Error{"field expiry is not a time"};
            // The packed form writes 0 for no expiry, while the sink expects -1.
            expire = item[2].num == 0 ? -1 : item[2].num;
        }
        if (Error e = toSink(sink_.hashField(item[0].text(), item[1].text(), expire))) return e;
    }
}

// Handles the forms without expiry times and Valkey's own; the four remaining hash types leave the
// switch and go to hashWithTtls.
Error Decoder::hash(uint8_t type) {
    switch (type) {
        case kRdbHash: {
            uint64_t n;
            if (Error e = r_.readLen(n)) return e;
            for (uint64_t i = 0; i < n; ++i) {
                if (Error e = r_.readString(a_)) return e;
                if (Error e = r_.readString(b_)) return e;
                if (Error e = sink_.hashField(a_, b_, -1)) return e;
            }
            return {};
        }
        case kRdbHashZipmap:
            if (Error e = blob("zipmap")) return e;
            // Zipmaps are walked by a callback instead of a cursor, so toSink is called in the
            // lambda.
            return wrap(decodeZipmap(blob_, [&](std::string_view f, std::string_view v) {
                return toSink(sink_.hashField(f, v, -1));
            }));
        case kRdbHashZiplist: {
            if (Error e = blob("ziplist")) return e;
            ZiplistCursor c(blob_);
            return wrap(packedHash(c, false));
        }
        case kRdbHashListpack: {
            if (Error e = blob("listpack")) return e;
            ListpackCursor c(blob_);
            return wrap(packedHash(c, false));
        }
        case kRdbValkeyHash2:
            return valkeyHash2();
    }
    return hashWithTtls(type);
}

// Field, value and absolute expiry of each field (-1: none).
Error Decoder::valkeyHash2() {
    uint64_t n;
    if (Error e = r_.readLen(n)) return e;
    for (uint64_t i = 0; i < n; ++i) {
        int64_t at;
        if (Error e = r_.readString(a_)) return e;
        if (Error e = r_.readString(b_)) return e;
        if (Error e = r_.readSigned(8, at)) return e;
        // No expiry is -1 in the data itself here, so 0 counts as a time, unlike in the forms
        // where it means none.
        if (at < -1 || at > static_cast<int64_t>(kMaxFieldExpiry))
            return r_.fail("field expiry out of range");
        if (Error e = sink_.hashField(a_, b_, at)) return e;
    }
    return {};
}

// The released forms lead with the smallest expiry: the listpack form's may be stale and is
// ignored, the table form's is the base its relative TTLs are counted from.
Error Decoder::hashWithTtls(uint8_t type) {
    int64_t minExpire = 0;
    // The pre-release forms lack these 8 bytes, so reading them there would shift everything
    // after.
    if (type == kRdbHashMetadata || type == kRdbHashListpackEx)
        if (Error e = r_.readSigned(8, minExpire)) return e;
    if (type == kRdbHashListpackEx || type == kRdbHashListpackExPreGa) {
        if (Error e = blob("listpack")) return e;
        ListpackCursor c(blob_);
        return wrap(packedHash(c, true));
    }
    // A relative TTL t stands for base + t - 1, so that 0 can mean "none".
    const bool relative = type == kRdbHashMetadata;
    // With base 1 the formula gives t itself, which makes pre-release TTLs absolute: 1 + 1000 - 1
    // = 1000. A released hash with base 1000 and TTL 5 gives 1004. A negative minimum becomes a
    // huge base that the range check refuses.
    const uint64_t base = relative ? static_cast<uint64_t>(minExpire) : 1;
    uint64_t n, ttl;
    if (Error e = r_.readLen(n)) return e;
    for (uint64_t i = 0; i < n; ++i) {
        if (Error e = r_.readLen(ttl)) return e;
        if (Error e = r_.readString(a_)) return e;
        if (Error e = r_.readString(b_)) return e;
        // The base is tested first so that the subtraction cannot wrap, and comparing against the
        // remaining room avoids a sum that could overflow.
        if (ttl != 0 && (base > kMaxFieldExpiry || ttl - 1 > kMaxFieldExpiry - base))
            return r_.fail("field expiry out of range");
        int64_t at = ttl == 0 ? -1 : static_cast<int64_t>(base + (ttl - 1));
        if (Error e = sink_.hashField(a_, b_, at)) return e;
    }
    return {};
}

// The bytes go to the sink in pieces as they are read, so a large module value is never held.
Error Decoder::module() {
    // Gathers small reads, so the sink is not called for every few bytes.
    std::string buf;
    r_.setTap([&](std::string_view v) -> Error {
        // Also keeps the bytes in order: a read of kPieceBytes or more exceeds the limit with
        // anything buffered, so buf is flushed before that read is passed on directly below.
        if (buf.size() + v.size() > kPieceBytes && !buf.empty()) {
            Error e = sink_.moduleBytes(buf);
            buf.clear();
            if (e) return e;
        }
        if (v.size() >= kPieceBytes) return sink_.moduleBytes(v);
        buf.append(v);
        return {};
    });
    uint64_t id;
    // The tap is already set, so the ID's own bytes are captured. They wait in buf, given a
    // kPieceBytes larger than the ID's encoding, and moduleValue thus precedes the first
    // moduleBytes.
    Error e = r_.readLen(id);
    if (!e) e = sink_.moduleValue(id);
    // Finds the end of the value by walking its opcodes, while the tap collects the bytes passed
    // over.
    if (!e) e = skipModuleOps(r_);
    // The tap refers to the local buf and must be gone before this method returns. That is why
    // errors are carried in e instead of returned early.
    r_.setTap(nullptr);
    // Sends what was too small to trigger a flush.
    if (!e && !buf.empty()) e = sink_.moduleBytes(buf);
    return e;
}

Error Decoder::value(uint8_t type, const std::function<Error()>& beforeEnd) {
    // valueKindOf has no kind for this type, so without the test it would be reported as unknown.
    if (type == kRdbModule)
        return r_.fail("module value in the pre-release form, which cannot be read");
    std::optional<ValueKind> known = valueKindOf(type);
    if (!known) return r_.fail("unknown value type " + std::to_string(type));
    const ValueKind kind = *known;
    // Type errors are returned above, before the sink has heard anything.
    if (Error e = sink_.begin(kind, type)) return e;
    Error e;
    switch (kind) {
        case ValueKind::String:
            e = r_.readStringPieces([&](const Piece& p) { return sink_.stringPiece(p); });
            break;
        case ValueKind::List:
            e = list(type);
            break;
        case ValueKind::Set:
            e = set(type);
            break;
        case ValueKind::Zset:
            e = zset(type);
            break;
        case ValueKind::Hash:
            e = hash(type);
            break;
        case ValueKind::Stream:
            e = decodeStreamValue(r_, type, sink_);
            break;
        case ValueKind::Module:
            e = module();
            break;
    }
    if (e) return e;
    // Runs with the reader just past the value. An empty function means no check, and a failing
    // one keeps end() from being called.
    if (beforeEnd)
        if (Error e2 = beforeEnd()) return e2;
    return sink_.end();
}

}  // namespace

// Indexed by the enum's number, so the names must stay in the order of ValueKind and a new kind
// needs a name at its place.
const char* valueKindName(ValueKind k) {
    static constexpr const char* kNames[] = {"string", "list",   "set",   "zset",
                                             "hash",   "stream", "module"};
    return kNames[static_cast<int>(k)];
}

// Nine characters of six bits each fill the upper 54 bits; the shift drops the low 10, which are
// not part of the name. The last character comes from the lowest bits, so the loop runs backwards:
// an ID of 1024 gives v = 1 and the name AAAAAAAAB.
std::string moduleTypeName(uint64_t typeId) {
    static constexpr char kChars[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string name(9, ' ');
    uint64_t v = typeId >> 10;
    for (int i = 8; i >= 0; --i, v >>= 6) name[i] = kChars[v & 63];
    return name;
}

// Passes an empty function, so end() follows the value directly.
Error decodeValue(SnapshotReader& r, uint8_t type, ValueSink& sink) {
    return Decoder(r, sink).value(type, {});
}

Error decodeValue(SnapshotReader& r, uint8_t type, ValueSink& sink,
                  const std::function<Error()>& beforeEnd) {
    return Decoder(r, sink).value(type, beforeEnd);
}
