#include "rdb.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "crc64.h"
#include "lzf.h"

namespace {

// Newest snapshot format understood; newer ones add opcodes and types we cannot walk.
constexpr int kMaxVersion = 11;
// Bytes fetched per read when a length field announces a long run, so that a corrupt
// length costs only what actually arrives.
constexpr size_t kChunk = 1 << 20;
// Room reserved up front for an announced run; longer runs grow as their bytes arrive.
constexpr size_t kMaxReserve = 64 << 20;

enum Opcode : uint8_t {
    kFunctionPreGa = 0xF6,
    kFunction2 = 0xF5,
    kModuleAux = 0xF7,
    kIdle = 0xF8,
    kFreq = 0xF9,
    kAux = 0xFA,
    kResizeDb = 0xFB,
    kExpireMs = 0xFC,
    kExpireSec = 0xFD,
    kSelectDb = 0xFE,
    kEof = 0xFF,
};

enum ValueType : uint8_t {
    kString = 0,
    kList = 1,
    kSet = 2,
    kZset = 3,
    kHash = 4,
    kZset2 = 5,
    kModule = 6,
    kModule2 = 7,
    kHashZipmap = 9,
    kListZiplist = 10,
    kSetIntset = 11,
    kZsetZiplist = 12,
    kHashZiplist = 13,
    kListQuicklist = 14,
    kStreamListpacks = 15,
    kHashListpack = 16,
    kZsetListpack = 17,
    kListQuicklist2 = 18,
    kStreamListpacks2 = 19,
    kSetListpack = 20,
    kStreamListpacks3 = 21,
};

enum StringEnc : uint8_t { kEncInt8 = 0, kEncInt16 = 1, kEncInt32 = 2, kEncLzf = 3 };

enum ModuleOp : uint64_t {
    kModOpEof = 0,
    kModOpSint = 1,
    kModOpUint = 2,
    kModOpFloat = 3,
    kModOpDouble = 4,
    kModOpString = 5,
};

int64_t loadLe(const unsigned char* p, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
    if (n < 8 && (v >> (8 * n - 1)) & 1) v |= ~uint64_t{0} << (8 * n);  // sign-extend
    return static_cast<int64_t>(v);
}

bool isValueType(uint8_t t) {
    return t <= kStreamListpacks3 && t != 8;
}

std::string hexByte(uint8_t b) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02x", b);
    return buf;
}

}  // namespace

Error StringSource::read(char* buf, size_t n) {
    if (data_.size() - pos_ < n) {
        pos_ = data_.size();
        return Error{"unexpected end of input"};
    }
    std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return {};
}

Error RdbParser::fail(const std::string& what) const {
    return Error{"snapshot: " + what + " (at byte " + std::to_string(bytesRead_) + ")"};
}

Error RdbParser::readRaw(char* buf, size_t n) {
    if (Error e = src_.read(buf, n)) return fail(e.msg);
    crc_ = crc64(crc_, buf, n);
    bytesRead_ += n;
    if (capture_) capture_->append(buf, n);
    return {};
}

Error RdbParser::appendRead(std::string& dst, uint64_t n) {
    dst.reserve(dst.size() + static_cast<size_t>(std::min<uint64_t>(n, kMaxReserve)));
    while (n > 0) {
        size_t k = static_cast<size_t>(std::min<uint64_t>(n, kChunk));
        size_t at = dst.size();
        dst.resize(at + k);
        if (Error e = src_.read(dst.data() + at, k)) {
            dst.resize(at);
            return fail(e.msg);
        }
        crc_ = crc64(crc_, dst.data() + at, k);
        bytesRead_ += k;
        if (capture_ && capture_ != &dst) capture_->append(dst, at, k);
        n -= k;
    }
    return {};
}

Error RdbParser::skipBytes(uint64_t n) {
    if (capture_) return appendRead(*capture_, n);
    while (n > 0) {
        scratch_.clear();
        size_t k = static_cast<size_t>(std::min<uint64_t>(n, kChunk));
        if (Error e = appendRead(scratch_, k)) return e;
        n -= k;
    }
    return {};
}

Error RdbParser::readU8(uint8_t& v) {
    char c;
    if (Error e = readRaw(&c, 1)) return e;
    v = static_cast<uint8_t>(c);
    return {};
}

Error RdbParser::readLenOrEnc(uint64_t& v, bool& encoded) {
    uint8_t b;
    if (Error e = readU8(b)) return e;
    encoded = false;
    switch (b >> 6) {
        case 0:
            v = b & 0x3F;
            return {};
        case 1: {
            uint8_t lo;
            if (Error e = readU8(lo)) return e;
            v = (uint64_t{b & 0x3Fu} << 8) | lo;
            return {};
        }
        case 3:
            encoded = true;
            v = b & 0x3F;
            return {};
    }
    int n = b == 0x80 ? 4 : b == 0x81 ? 8 : 0;
    if (n == 0) return fail("unknown length encoding " + hexByte(b));
    unsigned char buf[8];
    if (Error e = readRaw(reinterpret_cast<char*>(buf), n)) return e;
    v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | buf[i];
    return {};
}

Error RdbParser::readLen(uint64_t& v) {
    bool encoded;
    if (Error e = readLenOrEnc(v, encoded)) return e;
    if (encoded) return fail("string encoding where a length belongs");
    return {};
}

Error RdbParser::readString(std::string& out) {
    out.clear();
    uint64_t n;
    bool encoded;
    if (Error e = readLenOrEnc(n, encoded)) return e;
    if (!encoded) return appendRead(out, n);
    switch (n) {
        case kEncInt8:
        case kEncInt16:
        case kEncInt32: {
            int width = 1 << n;
            unsigned char buf[4];
            if (Error e = readRaw(reinterpret_cast<char*>(buf), width)) return e;
            out = std::to_string(loadLe(buf, width));
            return {};
        }
        case kEncLzf: {
            uint64_t clen, ulen;
            if (Error e = readLen(clen)) return e;
            if (Error e = readLen(ulen)) return e;
            if (clen > SIZE_MAX || ulen > lzfMaxExpansion(static_cast<size_t>(clen)))
                return fail("compressed string of " + std::to_string(clen) + " bytes claims " +
                            std::to_string(ulen) + " bytes expanded");
            std::string packed;
            if (Error e = appendRead(packed, clen)) return e;
            auto r = lzfDecompress(packed, static_cast<size_t>(ulen));
            if (!r.ok()) return fail(r.err.msg);
            out = std::move(r.value);
            return {};
        }
    }
    return fail("unknown string encoding " + std::to_string(n));
}

Error RdbParser::skipString() {
    uint64_t n;
    bool encoded;
    if (Error e = readLenOrEnc(n, encoded)) return e;
    if (!encoded) return skipBytes(n);
    switch (n) {
        case kEncInt8:
        case kEncInt16:
        case kEncInt32:
            return skipBytes(uint64_t{1} << n);
        case kEncLzf: {
            uint64_t clen, ulen;
            if (Error e = readLen(clen)) return e;
            if (Error e = readLen(ulen)) return e;
            return skipBytes(clen);
        }
    }
    return fail("unknown string encoding " + std::to_string(n));
}

Error RdbParser::skipModuleOps() {
    for (;;) {
        uint64_t op;
        if (Error e = readLen(op)) return e;
        Error e;
        switch (op) {
            case kModOpEof:
                return {};
            case kModOpSint:
            case kModOpUint: {
                uint64_t v;
                e = readLen(v);
                break;
            }
            case kModOpFloat:
                e = skipBytes(4);
                break;
            case kModOpDouble:
                e = skipBytes(8);
                break;
            case kModOpString:
                e = skipString();
                break;
            default:
                return fail("unknown module data opcode " + std::to_string(op));
        }
        if (e) return e;
    }
}

Error RdbParser::skipStream(uint8_t type) {
    uint64_t nodes, n;
    if (Error e = readLen(nodes)) return e;
    for (uint64_t i = 0; i < nodes; ++i) {
        if (Error e = skipString()) return e;  // master ID
        if (Error e = skipString()) return e;  // listpack of entries
    }
    // Length, last ID; then first ID, max deleted ID and entries added from the second form on.
    int counters = type == kStreamListpacks ? 3 : 8;
    for (int i = 0; i < counters; ++i)
        if (Error e = readLen(n)) return e;
    uint64_t groups;
    if (Error e = readLen(groups)) return e;
    for (uint64_t g = 0; g < groups; ++g) {
        if (Error e = skipString()) return e;        // name
        int ids = type == kStreamListpacks ? 2 : 3;  // last delivered ID [, entries read]
        for (int i = 0; i < ids; ++i)
            if (Error e = readLen(n)) return e;
        uint64_t pending;
        if (Error e = readLen(pending)) return e;
        for (uint64_t p = 0; p < pending; ++p) {
            if (Error e = skipBytes(16 + 8)) return e;  // ID, delivery time
            if (Error e = readLen(n)) return e;         // delivery count
        }
        uint64_t consumers;
        if (Error e = readLen(consumers)) return e;
        for (uint64_t c = 0; c < consumers; ++c) {
            if (Error e = skipString()) return e;                                   // name
            if (Error e = skipBytes(type == kStreamListpacks3 ? 16 : 8)) return e;  // times
            uint64_t owned;
            if (Error e = readLen(owned)) return e;
            for (uint64_t p = 0; p < owned; ++p)
                if (Error e = skipBytes(16)) return e;
        }
    }
    return {};
}

Error RdbParser::skipValue(uint8_t type) {
    uint64_t n;
    switch (type) {
        case kString:
        case kHashZipmap:
        case kListZiplist:
        case kSetIntset:
        case kZsetZiplist:
        case kHashZiplist:
        case kHashListpack:
        case kZsetListpack:
        case kSetListpack:
            return skipString();
        case kList:
        case kSet:
        case kListQuicklist:
            if (Error e = readLen(n)) return e;
            for (uint64_t i = 0; i < n; ++i)
                if (Error e = skipString()) return e;
            return {};
        case kHash:
            if (Error e = readLen(n)) return e;
            for (uint64_t i = 0; i < n; ++i) {
                if (Error e = skipString()) return e;
                if (Error e = skipString()) return e;
            }
            return {};
        case kZset:
            if (Error e = readLen(n)) return e;
            for (uint64_t i = 0; i < n; ++i) {
                if (Error e = skipString()) return e;
                uint8_t len;
                if (Error e = readU8(len)) return e;
                // 253..255 stand for NaN and the infinities and carry no text.
                if (len < 253)
                    if (Error e = skipBytes(len)) return e;
            }
            return {};
        case kZset2:
            if (Error e = readLen(n)) return e;
            for (uint64_t i = 0; i < n; ++i) {
                if (Error e = skipString()) return e;
                if (Error e = skipBytes(8)) return e;
            }
            return {};
        case kListQuicklist2:
            if (Error e = readLen(n)) return e;
            for (uint64_t i = 0; i < n; ++i) {
                uint64_t container;
                if (Error e = readLen(container)) return e;
                if (container != 1 && container != 2)
                    return fail("unknown list node container " + std::to_string(container));
                if (Error e = skipString()) return e;
            }
            return {};
        case kStreamListpacks:
        case kStreamListpacks2:
        case kStreamListpacks3:
            return skipStream(type);
        case kModule2:
            if (Error e = readLen(n)) return e;  // module type ID
            return skipModuleOps();
        case kModule:
            return fail("module value in the pre-release form, which has no framing to skip");
    }
    return fail("unknown value type " + std::to_string(type));
}

Error RdbParser::parse(const std::function<Error(RdbEntry&&)>& onEntry) {
    char header[9];
    if (Error e = readRaw(header, sizeof header)) return e;
    if (std::memcmp(header, "REDIS", 5) != 0) return fail("not a snapshot (no REDIS signature)");
    version_ = 0;
    for (int i = 5; i < 9; ++i) {
        if (header[i] < '0' || header[i] > '9') return fail("bad version digits in the header");
        version_ = version_ * 10 + (header[i] - '0');
    }
    if (version_ < 1 || version_ > kMaxVersion)
        return fail("unsupported snapshot version " + std::to_string(version_));

    int64_t db = 0;
    int64_t expireMs = -1, idleSec = -1;
    int freq = -1;
    std::string name, value;
    for (;;) {
        uint8_t op;
        if (Error e = readU8(op)) return e;
        uint64_t n;
        switch (op) {
            case kEof: {
                if (version_ < 5) return {};
                uint64_t computed = crc_;
                unsigned char sum[8];
                if (Error e = readRaw(reinterpret_cast<char*>(sum), 8)) return e;
                auto stored = static_cast<uint64_t>(loadLe(sum, 8));
                if (stored != 0 && stored != computed) return fail("checksum mismatch");
                return {};
            }
            case kSelectDb:
                if (Error e = readLen(n)) return e;
                if (n > INT32_MAX)
                    return fail("database number " + std::to_string(n) + " out of range");
                db = static_cast<int64_t>(n);
                continue;
            case kExpireSec: {
                unsigned char b[4];
                if (Error e = readRaw(reinterpret_cast<char*>(b), 4)) return e;
                expireMs = loadLe(b, 4) * 1000;
                continue;
            }
            case kExpireMs: {
                unsigned char b[8];
                if (Error e = readRaw(reinterpret_cast<char*>(b), 8)) return e;
                expireMs = loadLe(b, 8);
                continue;
            }
            case kResizeDb:
                if (Error e = readLen(n)) return e;
                if (Error e = readLen(n)) return e;
                continue;
            case kAux:
                if (Error e = readString(name)) return e;
                if (Error e = readString(value)) return e;
                if (onAux_) onAux_(name, value);
                continue;
            case kFreq: {
                uint8_t f;
                if (Error e = readU8(f)) return e;
                freq = f;
                continue;
            }
            case kIdle:
                if (Error e = readLen(n)) return e;
                idleSec = static_cast<int64_t>(std::min<uint64_t>(n, INT64_MAX));
                continue;
            case kModuleAux: {
                uint64_t when;
                if (Error e = readLen(n)) return e;  // module type ID
                if (Error e = readLen(n)) return e;
                if (n != kModOpUint) return fail("module aux data without its phase field");
                if (Error e = readLen(when)) return e;
                if (Error e = skipModuleOps()) return e;
                ++moduleAuxSkipped_;
                continue;
            }
            case kFunctionPreGa:
                // Name, engine, optional description, code: a form only release candidates wrote.
                if (Error e = skipString()) return e;
                if (Error e = skipString()) return e;
                if (Error e = readLen(n)) return e;
                if (n != 0)
                    if (Error e = skipString()) return e;
                if (Error e = skipString()) return e;
                ++functionsSkipped_;
                continue;
            case kFunction2:
                if (!onFunction_) {
                    if (Error e = skipString()) return e;
                    ++functionsSkipped_;
                    continue;
                }
                if (Error e = readString(value)) return e;
                if (Error e = onFunction_(std::move(value))) return e;
                value.clear();
                continue;
        }

        if (!isValueType(op)) return fail("unknown opcode or value type " + hexByte(op));
        RdbEntry entry;
        entry.db = db;
        entry.expireMs = expireMs;
        entry.idleSec = idleSec;
        entry.freq = freq;
        expireMs = idleSec = -1;
        freq = -1;
        if (Error e = readString(entry.key)) return e;
        entry.payload.push_back(static_cast<char>(op));
        capture_ = &entry.payload;
        Error e = skipValue(op);
        capture_ = nullptr;
        if (e) return e;
        char trailer[10] = {static_cast<char>(version_ & 0xFF), static_cast<char>(version_ >> 8)};
        uint64_t sum = crc64(0, entry.payload.data(), entry.payload.size());
        sum = crc64(sum, trailer, 2);
        for (int i = 0; i < 8; ++i) trailer[2 + i] = static_cast<char>(sum >> (8 * i));
        entry.payload.append(trailer, sizeof trailer);
        if (Error e2 = onEntry(std::move(entry))) return e2;
    }
}
