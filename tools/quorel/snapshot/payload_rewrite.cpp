/*
 * Rebuilds the value inside a DUMP payload in a type that another snapshot format has. Sets and
 * hashes are decoded into a sink that collects their content and are then encoded afresh, whatever
 * their source encoding was. A stream is not decoded: a walk finds the eight bytes to drop for
 * each consumer, and the rest is copied as it stands. The append helpers write the snapshot's own
 * length, string and integer encodings for the new value.
 */
#include "snapshot/payload_rewrite.h"

#include <algorithm>
#include <vector>

#include "snapshot/dump_payload.h"
#include "snapshot/rdb_format.h"
#include "snapshot/snapshot_reader.h"
#include "snapshot/value_decoder.h"
#include "snapshot/value_sink.h"
#include "snapshot/value_walker.h"

namespace {

// The top two bits of the first byte tell the width: 00 keeps the length in the low six bits, 01
// adds a second byte, and 0x80 or 0x81 announces four or eight bytes, highest first. For 300,
// which is 0x12C, this writes 0x41 0x2C.
void appendLen(std::string& out, uint64_t n) {
    if (n < 64) {
        out.push_back(static_cast<char>(n));
    } else if (n < 16384) {
        out.push_back(static_cast<char>(0x40 | (n >> 8)));
        out.push_back(static_cast<char>(n & 0xFF));
    } else if (n <= UINT32_MAX) {
        out.push_back(static_cast<char>(0x80));
        for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    } else {
        out.push_back(static_cast<char>(0x81));
        for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    }
}

void appendString(std::string& out, std::string_view s) {
    appendLen(out, s.size());
    out.append(s);
}

void appendLe64(std::string& out, int64_t v) {
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<char>((static_cast<uint64_t>(v) >> (8 * i)) & 0xFF));
}

// Needs a complete payload, with at least a type byte and a footer, because the unsigned
// subtraction would wrap on a shorter one.
std::string_view valueBytes(std::string_view payload) {
    return payload.substr(1, payload.size() - 1 - kDumpFooterBytes);
}

// The members of a set in the plain form: the count, then each string.
class PlainSetSink : public ValueSink {
  public:
    Error begin(ValueKind, uint8_t) override { return {}; }
    Error setMember(std::string_view m) override {
        appendString(body_, m);
        ++count_;
        return {};
    }
    // The count goes before the members but is known only once decoding has ended, so the members
    // wait in body_ until then.
    std::string value() const {
        std::string out(1, static_cast<char>(kRdbSet));
        appendLen(out, count_);
        return out + body_;
    }

  private:
    std::string body_;
    uint64_t count_ = 0;
};

// A hash's fields still live at nowMs, with their expiry; the value is held whole anyway.
class HashFieldsSink : public ValueSink {
  public:
    struct Field {
        std::string name, value;
        int64_t expireMs;
    };
    explicit HashFieldsSink(int64_t nowMs) : nowMs_(nowMs) {}

    Error begin(ValueKind, uint8_t) override { return {}; }
    Error hashField(std::string_view f, std::string_view v, int64_t expireMs) override {
        // An expiry equal to nowMs already counts as passed; -1 fails the first test, which keeps
        // a field without expiry.
        if (expireMs >= 0 && expireMs <= nowMs_) {
            ++expired;
            return {};
        }
        fields.push_back({std::string(f), std::string(v), expireMs});
        return {};
    }

    std::vector<Field> fields;
    uint64_t expired = 0;

  private:
    int64_t nowMs_;
};

using Fields = std::vector<HashFieldsSink::Field>;

std::string plainHash(const Fields& fields) {
    std::string out(1, static_cast<char>(kRdbHash));
    appendLen(out, fields.size());
    for (const auto& f : fields) {
        appendString(out, f.name);
        appendString(out, f.value);
    }
    return out;
}

// Field, value and absolute expiry (-1: none) of each field.
std::string valkeyHash(const Fields& fields) {
    std::string out(1, static_cast<char>(typeByteOf(kRdbValkeyHash2)));
    appendLen(out, fields.size());
    for (const auto& f : fields) {
        appendString(out, f.name);
        appendString(out, f.value);
        appendLe64(out, f.expireMs);
    }
    return out;
}

// The smallest expiry first, then per field its expiry counted from it plus one (0: none).
std::string redisHashTable(const Fields& fields, int64_t minExpire) {
    std::string out(1, static_cast<char>(kRdbHashMetadata));
    appendLe64(out, minExpire);
    appendLen(out, fields.size());
    for (const auto& f : fields) {
        // minExpire must be the smallest expiry present, or the difference would go negative and
        // wrap in the cast. With a minimum of 1000, expiries of 1000, 1500 and -1 become 1, 501
        // and 0; the added one keeps the earliest field apart from a field with none.
        appendLen(out, f.expireMs < 0 ? 0 : static_cast<uint64_t>(f.expireMs - minExpire) + 1);
        appendString(out, f.name);
        appendString(out, f.value);
    }
    return out;
}

// Walks a third-form stream value and notes where each consumer's active time sits: the only
// bytes by which the third form differs from the second.
class StreamActiveTimes {
  public:
    explicit StreamActiveTimes(std::string_view value) : src_(value), r_(src_, "DUMP payload", 1) {
        r_.setChecksum(false);
    }

    Error find(std::vector<uint64_t>& offsets) {
        uint64_t n = 0;
        if (Error e = r_.readLen(n)) return e;
        for (uint64_t i = 0; i < n; ++i) {
            if (Error e = r_.skipString()) return e;  // the node's master ID
            if (Error e = r_.skipString()) return e;  // its listpack
        }
        // Length, last ID, first ID, largest deleted ID, entries added.
        if (Error e = skipLens(8)) return e;
        uint64_t groups = 0;
        if (Error e = r_.readLen(groups)) return e;
        for (uint64_t g = 0; g < groups; ++g)
            if (Error e = group(offsets)) return e;
        if (src_.remaining() != 0) return r_.fail("bytes after the stream value");
        return {};
    }

  private:
    Error skipLens(int count) {
        uint64_t ignored = 0;
        for (int i = 0; i < count; ++i)
            if (Error e = r_.readLen(ignored)) return e;
        return {};
    }

    Error group(std::vector<uint64_t>& offsets) {
        if (Error e = r_.skipString()) return e;  // its name
        if (Error e = skipLens(3)) return e;      // last delivered ID, entries read
        uint64_t pending = 0;
        if (Error e = r_.readLen(pending)) return e;
        for (uint64_t p = 0; p < pending; ++p) {
            if (Error e = r_.skipBytes(16 + 8)) return e;  // ID, delivery time
            if (Error e = skipLens(1)) return e;           // delivery count
        }
        uint64_t consumers = 0;
        if (Error e = r_.readLen(consumers)) return e;
        for (uint64_t c = 0; c < consumers; ++c) {
            if (Error e = r_.skipString()) return e;  // its name
            if (Error e = r_.skipBytes(8)) return e;  // seen time
            // Noted before the skip, so the offset is that of the field's first byte, counted from
            // the start of the value without its type byte.
            offsets.push_back(r_.bytesRead());
            if (Error e = r_.skipBytes(8)) return e;  // active time
            uint64_t owned = 0;
            if (Error e = r_.readLen(owned)) return e;
            for (uint64_t p = 0; p < owned; ++p)
                if (Error e = r_.skipBytes(16)) return e;
        }
        return {};
    }

    ViewSource src_;
    SnapshotReader r_;
};

}  // namespace

Result<std::string> setAsPlainSet(std::string_view payload) {
    PlainSetSink sink;
    if (Error e = decodeDumpPayload(payload, sink)) return {{}, e};
    return {sink.value(), {}};
}

Result<std::string> streamInSecondForm(std::string_view payload) {
    std::string_view value = valueBytes(payload);
    std::vector<uint64_t> cuts;
    if (Error e = StreamActiveTimes(value).find(cuts)) return {{}, e};
    std::string out(1, static_cast<char>(kRdbStreamListpacks2));
    uint64_t from = 0;
    // The cuts come in rising order, as the walk only moves forward. With a value of 100 bytes and
    // one cut at 40, bytes 0 to 39 and 48 to 99 are kept; without consumers the append after the
    // loop copies the whole value.
    for (uint64_t cut : cuts) {
        out.append(value.substr(from, cut - from));
        from = cut + 8;
    }
    out.append(value.substr(from));
    return {std::move(out), {}};
}

Result<RewrittenHash> hashForFormat(std::string_view payload, int targetVersion, int64_t nowMs) {
    HashFieldsSink sink(nowMs);
    if (Error e = decodeDumpPayload(payload, sink)) return {{}, e};
    RewrittenHash h;
    h.fields = sink.fields.size();
    h.expired = sink.expired;
    int64_t minExpire = -1;
    // Here -1 means no expiry seen yet, so it must stay out of std::min, where it would win over
    // every real expiry.
    for (const auto& f : sink.fields)
        if (f.expireMs >= 0)
            minExpire = minExpire < 0 ? f.expireMs : std::min(minExpire, f.expireMs);
    // When every field had expired this branch writes a hash of zero fields, and h.fields being 0
    // tells the caller so. ttlsDropped stays 0 if the branch was taken because no field had an
    // expiry.
    if (minExpire < 0 || !formatHasFieldExpiry(targetVersion)) {
        for (const auto& f : sink.fields) h.ttlsDropped += f.expireMs >= 0;
        h.value = plainHash(sink.fields);
    } else if (isValkeyFormat(targetVersion)) {
        h.value = valkeyHash(sink.fields);
    } else {
        h.value = redisHashTable(sink.fields, minExpire);
    }
    return {std::move(h), {}};
}

std::string moduleTypeOf(std::string_view payload) {
    if (dumpValueType(payload) != kRdbModule2) return "";
    ViewSource src(valueBytes(payload));
    SnapshotReader r(src, "DUMP payload", 1);
    r.setChecksum(false);
    uint64_t id = 0;
    if (r.readLen(id)) return "";
    return moduleTypeName(id);
}
