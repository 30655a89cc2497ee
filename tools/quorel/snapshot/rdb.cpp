/*
 * Reads a snapshot as one forward stream and turns its keys into entries ready to restore. The
 * parse loop takes one byte at a time and tries it as an opcode, then as a value type. Expiry,
 * idle time and frequency wait in members until the next key takes them. A value is captured while
 * a walker skips over it; if the capture limit is hit, the handler gets a reader that replays the
 * captured bytes and then goes on along the stream. Everything is read through r_, whose running
 * checksum the trailer is compared with.
 */
#include "snapshot/rdb.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "snapshot/dump_payload.h"
#include "snapshot/rdb_format.h"
#include "snapshot/value_decoder.h"
#include "snapshot/value_walker.h"

namespace {

// Opcodes share one byte range with the value types, so a byte that is not handled as an opcode is
// looked up as a type next.
enum Opcode : uint8_t {
    kSlotImport = 0xF3,  // Valkey's formats only
    kSlotInfo = 0xF4,
    kFunction2 = 0xF5,
    kFunctionPreGa = 0xF6,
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

// The module data sub-opcode that carries an unsigned integer.
constexpr uint64_t kModOpUint = 2;

std::string hexByte(uint8_t b) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02x", b);
    return buf;
}

// The bytes a large value's reader sees: those captured before the hand-over, then the live
// stream, read through the parser's reader so that they count towards its checksum once.
class ReplaySource : public ByteSource {
  public:
    ReplaySource(std::string_view replay, SnapshotReader& live) : replay_(replay), live_(live) {}
    // One read may span both parts: with 30 bytes left to replay and 100 asked for, 30 come from
    // the capture and 70 from the live stream.
    Error read(char* buf, size_t n) override {
        size_t k = std::min(n, replay_.size());
        std::memcpy(buf, replay_.data(), k);
        replay_.remove_prefix(k);
        return k == n ? Error{} : live_.passThrough(buf + k, n - k);
    }
    bool replayed() const { return replay_.empty(); }

  private:
    std::string_view replay_;
    SnapshotReader& live_;
};

}  // namespace

// The stream cannot be rewound, so the first decode or skip uses the value up.
Error LargeValue::start() {
    if (started_) return Error{"a large value can be read only once"};
    started_ = true;
    return {};
}

Error LargeValue::decode(ValueSink& sink) {
    if (Error e = start()) return e;
    return err_ = decodeValue(r_, type_, sink);
}

Error LargeValue::skip() {
    if (Error e = start()) return e;
    return err_ = skipValue(r_, type_);
}

// The parser calls this after the handler returns, to bring the stream to the value's end. The
// stored error matters when a handler ignored a failed decode: the stream then stands somewhere
// inside the value and the parse must not go on.
Error LargeValue::finish() {
    if (!started_) return skip();
    return err_;
}

void RdbParser::setLargeValueHandler(uint64_t limitBytes, LargeValueHandler h,
                                     uint64_t stringLimitBytes) {
    // h is tested before it is moved from below. Without a handler both limits become UINT64_MAX.
    // With limits of 100 and 500, a plain string is held up to 500 bytes and other values up to
    // 100; a string limit of 0 gives 100 for both.
    largeLimit_ = h ? limitBytes : UINT64_MAX;
    stringLimit_ = std::max(largeLimit_, stringLimitBytes);
    onLarge_ = std::move(h);
}

// "REDIS" and four digits, or "VALKEY" and three; the signature must be the one of its format.
Error RdbParser::readHeader() {
    char header[9];
    if (Error e = r_.readRaw(header, sizeof header)) return e;
    const bool valkey = std::memcmp(header, "VALKEY", 6) == 0;
    if (!valkey && std::memcmp(header, "REDIS", 5) != 0)
        return r_.fail("not a snapshot (no REDIS or VALKEY signature)");
    version_ = 0;
    // Both signatures fill the nine bytes: REDIS0011 gives 11 from four digits, VALKEY080 gives 80
    // from three.
    for (int i = valkey ? 6 : 5; i < 9; ++i) {
        if (header[i] < '0' || header[i] > '9') return r_.fail("bad version digits in the header");
        version_ = version_ * 10 + (header[i] - '0');
    }
    // The first test refuses a number under the other family's signature, such as VALKEY011,
    // although format 11 itself is readable.
    if (valkey != isValkeyFormat(version_) || !readableFormat(version_)) {
        return r_.fail("snapshot format " + std::string(header, sizeof header) +
                       ", which this tool does not read (it reads " + readableFormats() + ")");
    }
    return {};
}

Error RdbParser::readTrailer() {
    if (version_ < 5) return {};
    // Taken before the stored checksum is read, because those eight bytes pass through the same
    // reader and are not part of the sum.
    uint64_t computed = r_.crc();
    int64_t stored;
    if (Error e = r_.readSigned(8, stored)) return e;
    // Zero means the writer did not compute one.
    if (stored != 0 && static_cast<uint64_t>(stored) != computed)
        return r_.fail("checksum mismatch");
    return {};
}

// Attributes that come before a key's type byte and belong to that key only.
Error RdbParser::keyAttribute(uint8_t op, bool& handled) {
    handled = true;
    switch (op) {
        case kExpireSec: {
            int64_t sec;
            if (Error e = r_.readSigned(4, sec)) return e;
            expireMs_ = sec * 1000;
            return {};
        }
        case kExpireMs:
            return r_.readSigned(8, expireMs_);
        case kFreq: {
            uint8_t f;
            if (Error e = r_.readU8(f)) return e;
            freq_ = f;
            return {};
        }
        case kIdle: {
            uint64_t n;
            if (Error e = r_.readLen(n)) return e;
            // Capped so that a huge length cannot turn negative in the cast and be taken for the
            // -1 that means none recorded.
            idleSec_ = static_cast<int64_t>(std::min<uint64_t>(n, INT64_MAX));
            return {};
        }
    }
    handled = false;
    return {};
}

Error RdbParser::moduleAux() {
    uint64_t n, when;
    if (Error e = r_.readLen(n)) return e;  // module type ID
    // Overwrites the module ID, which is not needed: n now holds the sub-opcode that must announce
    // the phase number.
    if (Error e = r_.readLen(n)) return e;
    if (n != kModOpUint) return r_.fail("module aux data without its phase field");
    if (Error e = r_.readLen(when)) return e;
    if (Error e = skipModuleOps(r_)) return e;
    ++moduleAuxSkipped_;
    return {};
}

// A slot migration a Valkey cluster node was receiving: its name and slot ranges, nothing of the
// keys.
Error RdbParser::slotImport() {
    uint64_t ranges, n;
    if (Error e = r_.skipString()) return e;
    if (Error e = r_.readLen(ranges)) return e;
    for (uint64_t i = 0; i < ranges; ++i)
        for (int k = 0; k < 2; ++k)
            if (Error e = r_.readLen(n)) return e;
    return {};
}

Error RdbParser::function(uint8_t op) {
    if (op == kFunctionPreGa) {
        // Name, engine, optional description, code: a form only release candidates wrote.
        uint64_t n;
        if (Error e = r_.skipString()) return e;
        if (Error e = r_.skipString()) return e;
        if (Error e = r_.readLen(n)) return e;
        if (n != 0)
            if (Error e = r_.skipString()) return e;
        if (Error e = r_.skipString()) return e;
        ++functionsSkipped_;
        return {};
    }
    if (!onFunction_) {
        ++functionsSkipped_;
        return r_.skipString();
    }
    if (Error e = r_.readString(value_)) return e;
    Error e = onFunction_(std::move(value_));
    // The handler gets a reference and may leave the string unmoved, so it is emptied here in
    // either case, also when an error is returned.
    value_.clear();
    return e;
}

Error RdbParser::opcode(uint8_t op, bool& handled) {
    if (Error e = keyAttribute(op, handled); e || handled) return e;
    handled = true;
    uint64_t n;
    switch (op) {
        case kSelectDb:
            if (Error e = r_.readLen(n)) return e;
            if (n > INT32_MAX)
                return r_.fail("database number " + std::to_string(n) + " out of range");
            db_ = static_cast<int64_t>(n);
            return {};
        case kResizeDb:
            if (Error e = r_.readLen(n)) return e;
            return r_.readLen(n);
        case kSlotInfo:  // slot, its key count, its keys with expiry: sizing hints only
            for (int i = 0; i < 3; ++i)
                if (Error e = r_.readLen(n)) return e;
            return {};
        case kSlotImport:
            // In a Redis format the byte is left unhandled, and parse then rejects it as an
            // unknown type.
            if (!isValkeyFormat(version_)) break;
            return slotImport();
        case kAux:
            if (Error e = r_.readString(name_)) return e;
            if (Error e = r_.readString(value_)) return e;
            if (onAux_) onAux_(name_, value_);
            return {};
        case kModuleAux:
            return moduleAux();
        case kFunctionPreGa:
        case kFunction2:
            return function(op);
    }
    handled = false;
    return {};
}

Error RdbParser::entry(uint8_t byte, uint8_t type,
                       const std::function<Error(RdbEntry&&)>& onEntry) {
    RdbEntry entry;
    entry.db = db_;
    // Each attribute is reset as it is taken, so a key without an expiry that follows one with an
    // expiry gets -1 and not its neighbour's time.
    entry.expireMs = std::exchange(expireMs_, -1);
    entry.idleSec = std::exchange(idleSec_, -1);
    entry.freq = std::exchange(freq_, -1);
    if (Error e = r_.readString(entry.key)) return e;
    entry.payload.push_back(static_cast<char>(byte));
    r_.startCapture(&entry.payload, type == kRdbString ? stringLimit_ : largeLimit_);
    Error e = skipValue(r_, type);
    r_.stopCapture();
    // Reaching the limit makes the walker fail like a broken stream would; captureOverflowed tells
    // the two apart, and only the first goes on to the handler.
    if (e && r_.captureOverflowed()) return handOver(entry, type);
    if (e) return e;
    appendDumpFooter(entry.payload, version_);
    return onEntry(std::move(entry));
}

Error RdbParser::handOver(RdbEntry& entry, uint8_t type) {
    ++largeValues_;
    RdbEntryHeader h{
        entry.db, std::move(entry.key), entry.expireMs, entry.idleSec, entry.freq, type, version_};
    std::string_view captured = std::string_view(entry.payload).substr(1);
    ReplaySource src(captured, r_);
    // Starts the position at the value's first byte, so that errors name the place in the
    // snapshot: with r_ at 5300 and 300 bytes captured, that is 5000.
    SnapshotReader valueReader(src, "snapshot", r_.position() - captured.size());
    valueReader.setChecksum(false);  // r_ sums every byte, the replayed ones included
    LargeValue value(valueReader, type);
    if (Error e = onLarge_(h, value)) return e;
    if (Error e = value.finish()) return e;
    // The walker needed bytes past the captured ones, so the value cannot end among them.
    if (!src.replayed()) return valueReader.fail("value ends before the bytes read for it");
    return {};
}

Error RdbParser::parse(const std::function<Error(RdbEntry&&)>& onEntry) {
    if (Error e = readHeader()) return e;
    for (;;) {
        uint8_t op;
        if (Error e = r_.readU8(op)) return e;
        // Has to be tested before opcode(), which does not handle the end marker.
        if (op == kEof) return readTrailer();
        bool handled;
        if (Error e = opcode(op, handled)) return e;
        if (handled) continue;
        std::optional<uint8_t> type = valueTypeIn(op, version_);
        if (!type) return r_.fail("unknown opcode or value type " + hexByte(op));
        if (Error e = entry(op, *type, onEntry)) return e;
    }
}
