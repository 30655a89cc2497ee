#include "snapshot/payload_compat.h"

#include <cctype>
#include <charconv>
#include <chrono>

#include "escape.h"
#include "log.h"
#include "numbers.h"
#include "snapshot/dump_payload.h"
#include "snapshot/snapshot_reader.h"
#include "snapshot/value_sink.h"
#include "snapshot/value_walker.h"
#include "status/stats.h"
#include "wire/resp_conn.h"
#include "wire/slot_map.h"

namespace {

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

std::string_view valueBytes(std::string_view payload) {
    return payload.substr(1, payload.size() - 1 - kDumpFooterBytes);
}

// Collects the members of a set, or the fields of a hash, in the plain form of the type:
// the count, then each string.
class PlainCollectionSink : public ValueSink {
  public:
    explicit PlainCollectionSink(int64_t nowMs) : nowMs_(nowMs) {}

    Error begin(ValueKind, uint8_t) override { return {}; }
    Error setMember(std::string_view m) override {
        appendString(body_, m);
        ++count_;
        return {};
    }
    Error hashField(std::string_view field, std::string_view value, int64_t expireMs) override {
        if (expireMs >= 0 && expireMs <= nowMs_) {
            ++fieldsExpired_;
            return {};
        }
        if (expireMs >= 0) ++ttlsDropped_;
        appendString(body_, field);
        appendString(body_, value);
        ++count_;
        return {};
    }

    // The value in its plain form, led by its type byte, footer not yet added.
    std::string payload(uint8_t type) const {
        std::string out(1, static_cast<char>(type));
        appendLen(out, count_);
        out += body_;
        return out;
    }
    uint64_t count() const { return count_; }
    uint64_t ttlsDropped() const { return ttlsDropped_; }
    uint64_t fieldsExpired() const { return fieldsExpired_; }

  private:
    int64_t nowMs_;
    std::string body_;
    uint64_t count_ = 0;
    uint64_t ttlsDropped_ = 0;
    uint64_t fieldsExpired_ = 0;
};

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

Result<std::string> streamInSecondForm(std::string_view payload) {
    std::string_view value = valueBytes(payload);
    std::vector<uint64_t> cuts;
    if (Error e = StreamActiveTimes(value).find(cuts)) return {{}, e};
    std::string out(1, static_cast<char>(kRdbStreamListpacks2));
    uint64_t from = 0;
    for (uint64_t cut : cuts) {
        out.append(value.substr(from, cut - from));
        from = cut + 8;
    }
    out.append(value.substr(from));
    return {std::move(out), {}};
}

Result<PayloadAdaptation> reencode(std::string& payload, int targetVersion, int64_t nowMs) {
    PayloadAdaptation a{PayloadChange::Reencoded};
    std::string rewritten;
    switch (static_cast<uint8_t>(payload[0])) {
        case kRdbSetListpack: {
            PlainCollectionSink sink(nowMs);
            if (Error e = decodeDumpPayload(payload, sink)) return {{}, e};
            rewritten = sink.payload(kRdbSet);
            break;
        }
        case kRdbStreamListpacks3: {
            if (targetVersion < firstVersionWithType(kRdbStreamListpacks2))
                return {{PayloadChange::Unknown}, {}};
            auto r = streamInSecondForm(payload);
            if (!r.ok()) return {{}, r.err};
            rewritten = std::move(r.value);
            break;
        }
        case kRdbHashMetadataPreGa:
        case kRdbHashListpackExPreGa:
        case kRdbHashMetadata:
        case kRdbHashListpackEx: {
            PlainCollectionSink sink(nowMs);
            if (Error e = decodeDumpPayload(payload, sink)) return {{}, e};
            a.fieldTtlsDropped = sink.ttlsDropped();
            a.fieldsExpired = sink.fieldsExpired();
            if (sink.count() == 0) {
                a.change = PayloadChange::Expired;
                return {a, {}};
            }
            rewritten = sink.payload(kRdbHash);
            break;
        }
        default:
            return {{PayloadChange::Unknown}, {}};
    }
    appendDumpFooter(rewritten, targetVersion);
    payload = std::move(rewritten);
    return {a, {}};
}

}  // namespace

int rdbVersionOfRelease(std::string_view release) {
    int major = 0, minor = 0;
    const char* end = release.data() + release.size();
    auto [p, ec] = std::from_chars(release.data(), end, major);
    if (ec != std::errc() || p == end || *p != '.') return 0;
    if (std::from_chars(p + 1, end, minor).ec != std::errc()) return 0;
    int release2 = major * 100 + minor;
    if (release2 >= 704) return 12;
    if (release2 >= 702) return 11;
    if (release2 >= 700) return 10;
    if (release2 >= 500) return 9;
    if (release2 >= 400) return 8;
    if (release2 >= 302) return 7;
    if (release2 >= 206) return 6;
    return 0;
}

int firstVersionWithType(uint8_t type) {
    if (type <= kRdbHash) return 1;
    if (type == kRdbZset2 || type == kRdbModule || type == kRdbModule2) return 8;
    if (type >= kRdbHashZipmap && type <= kRdbZsetZiplist) return 2;
    if (type == kRdbHashZiplist) return 4;
    if (type == kRdbListQuicklist) return 7;
    if (type == kRdbStreamListpacks) return 9;
    if (type >= kRdbHashListpack && type <= kRdbStreamListpacks2) return 10;
    if (type == kRdbSetListpack || type == kRdbStreamListpacks3) return 11;
    if (type >= kRdbHashMetadataPreGa && type <= kRdbHashListpackEx) return 12;
    return 0;
}

Result<PayloadAdaptation> adaptPayload(std::string& payload, int targetVersion, int64_t nowMs) {
    int version = 0;
    if (Error e = checkDumpPayload(payload, &version)) return {{}, e};
    if (targetVersion <= 0 || version <= targetVersion) return {{PayloadChange::None}, {}};
    int first = firstVersionWithType(static_cast<uint8_t>(payload[0]));
    if (first != 0 && first <= targetVersion) {
        payload.resize(payload.size() - kDumpFooterBytes);
        appendDumpFooter(payload, targetVersion);
        return {{PayloadChange::Relabelled}, {}};
    }
    return reencode(payload, targetVersion, nowMs);
}

void PayloadAdapter::sayOnce(PayloadChange change, const char* why) {
    bool& said = said_[static_cast<int>(change)];
    if (said) return;
    said = true;
    logf("target %s reads snapshot format %d: %s", printable(target_).c_str(), targetVersion_, why);
}

Result<bool> PayloadAdapter::adapt(std::string& payload, std::string_view key) {
    int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    auto r = adaptPayload(payload, targetVersion_, now);
    if (!r.ok()) return {false, Error{"key " + printable(key) + ": " + r.err.msg}};
    const PayloadAdaptation& a = r.value;
    switch (a.change) {
        case PayloadChange::None:
            return {true, {}};
        case PayloadChange::Relabelled:
            sayOnce(a.change, "newer payloads of types it knows carry its version");
            break;
        case PayloadChange::Reencoded:
            sayOnce(a.change, "values of types it lacks are rewritten in types it has");
            break;
        case PayloadChange::Unknown:
            sayOnce(a.change, "values of types it lacks and we cannot rewrite go as they are");
            return {true, {}};
        case PayloadChange::Expired:
            stats_.hashFieldsExpired.fetch_add(a.fieldsExpired, std::memory_order_relaxed);
            return {false, {}};
    }
    stats_.payloadsAdapted.fetch_add(1, std::memory_order_relaxed);
    stats_.hashFieldsExpired.fetch_add(a.fieldsExpired, std::memory_order_relaxed);
    if (a.fieldTtlsDropped > 0) {
        stats_.hashFieldTtlsDropped.fetch_add(a.fieldTtlsDropped, std::memory_order_relaxed);
        if (!saidTtls_) {
            saidTtls_ = true;
            logf(
                "target %s has no hash field expiry: such fields are copied without it "
                "(counted as hash_field_ttls_dropped)",
                printable(target_).c_str());
        }
    }
    return {true, {}};
}

bool isRestoreCommand(std::string_view name) {
    auto same = [](std::string_view a, std::string_view b) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (std::toupper(static_cast<unsigned char>(a[i])) != b[i]) return false;
        return true;
    };
    return same(name, "RESTORE") || same(name, "RESTORE-ASKING");
}
