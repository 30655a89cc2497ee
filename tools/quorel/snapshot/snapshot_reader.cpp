/*
 * Decodes the snapshot format's lengths, integers, doubles and strings from a ByteSource. Control
 * runs downward: the string readers call readLenOrEnc, which picks the form, then fetch the body
 * through readRaw or appendRead, and both of these end in account. There the checksum, byte count,
 * capture buffer and tap are brought up to date together; passThrough updates only the first two.
 * Since position() comes from that byte count, errors name the place reached so far. Sizes claimed
 * by the input are checked against what the source can still deliver before string bodies are
 * read.
 */
#include "snapshot/snapshot_reader.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "snapshot/crc64.h"
#include "snapshot/lzf.h"

namespace {

// The low six bits of a length byte whose top two bits are 11. The three integer values double as
// the power of two of the width, so 1 << n gives 1, 2 or 4 bytes; renumbering them would break
// that.
enum StringEnc : uint8_t { kEncInt8 = 0, kEncInt16 = 1, kEncInt32 = 2, kEncLzf = 3 };

// Takes n from 1 to 8, lowest byte first. For n = 1 and byte 0xFE, v is 0xFE with bit 7 set, so
// the bits from 8 up are filled and the result is -2. At n = 8 the sign is already in place, and
// the n < 8 test also avoids a shift by 64, which is undefined.
int64_t loadLe(const unsigned char* p, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
    if (n < 8 && (v >> (8 * n - 1)) & 1) v |= ~uint64_t{0} << (8 * n);  // sign-extend
    return static_cast<int64_t>(v);
}

std::string hexByte(uint8_t b) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02x", b);
    return buf;
}

}  // namespace

// The longest text, that of the smallest int64_t, is 20 characters, so to_chars always fits in 24.
std::string decimal(int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

Error StringSource::read(char* buf, size_t n) {
    // Subtracting keeps the test from wrapping for a huge n, as pos_ + n could; pos_ never passes
    // the size. A short read uses up the rest, so later reads of one byte or more fail too.
    if (data_.size() - pos_ < n) {
        pos_ = data_.size();
        return Error{"unexpected end of input"};
    }
    std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return {};
}

Error ViewSource::read(char* buf, size_t n) {
    if (data_.size() < n) {
        data_ = {};
        return Error{"unexpected end of input"};
    }
    std::memcpy(buf, data_.data(), n);
    data_.remove_prefix(n);
    return {};
}

Error SnapshotReader::fail(const std::string& text) const {
    return Error{what_ + ": " + text + " (at byte " + std::to_string(position()) + ")",
                 ErrorKind::Protocol};
}

Error SnapshotReader::fail(const Error& readError) const {
    Error e = fail(readError.msg);
    // Other is the kind without a more specific cause, so such an error takes the Protocol kind
    // set by fail.
    if (readError.kind != ErrorKind::Other) e.kind = readError.kind;
    return e;
}

// What *dst already holds stays and counts towards the limit. The overflow mark of an earlier
// capture is cleared.
void SnapshotReader::startCapture(std::string* dst, uint64_t limit) {
    capture_ = dst;
    captureLimit_ = limit;
    overflowed_ = false;
}

Error SnapshotReader::fitCapture(uint64_t n) {
    if (capture_->size() + n <= captureLimit_) return {};
    overflowed_ = true;
    return fail("value passes the capture limit of " + std::to_string(captureLimit_) + " bytes");
}

Error SnapshotReader::checkAvailable(uint64_t n, const char* what) const {
    uint64_t left = src_.available();
    if (n <= left) return {};
    return fail("unexpected end of input: " + std::string(what) + " of " + std::to_string(n) +
                " bytes, " + std::to_string(left) + " left");
}

// toCapture is false when the bytes were read straight into the capture buffer, where appending
// them again would double them. The tap comes last, so its error leaves the bytes counted and
// captured.
Error SnapshotReader::account(const char* data, size_t n, bool toCapture) {
    if (checksum_) crc_ = crc64(crc_, data, n);
    bytesRead_ += n;
    if (toCapture && capture_) capture_->append(data, n);
    if (tap_) return tap_(std::string_view(data, n));
    return {};
}

// The capture limit is tested before the source is touched, so an overflow consumes nothing here.
Error SnapshotReader::readRaw(char* buf, size_t n) {
    if (capture_)
        if (Error e = fitCapture(n)) return e;
    if (Error e = src_.read(buf, n)) return fail(e);
    return account(buf, n, true);
}

Error SnapshotReader::passThrough(char* buf, size_t n) {
    if (Error e = src_.read(buf, n)) return e;
    if (checksum_) crc_ = crc64(crc_, buf, n);
    bytesRead_ += n;
    return {};
}

Error SnapshotReader::appendRead(std::string& dst, uint64_t n) {
    if (Error e = checkAvailable(n, "a string")) return e;
    // Room for the first chunk only: a corrupt length costs only what actually arrives.
    dst.reserve(dst.size() + static_cast<size_t>(std::min<uint64_t>(n, kPieceBytes)));
    while (n > 0) {
        size_t k = static_cast<size_t>(std::min<uint64_t>(n, kPieceBytes));
        // Tested for each chunk: when a later chunk overflows, the earlier ones have already been
        // consumed and captured.
        if (capture_)
            if (Error e = fitCapture(k)) return e;
        size_t at = dst.size();
        dst.resize(at + k);
        if (Error e = src_.read(dst.data() + at, k)) {
            // Drops the unfilled chunk, so dst holds only bytes that arrived.
            dst.resize(at);
            return fail(e);
        }
        if (Error e = account(dst.data() + at, k, capture_ != &dst)) return e;
        n -= k;
    }
    return {};
}

Error SnapshotReader::skipBytes(uint64_t n) {
    // With a capture running, the bytes go directly into its buffer, sparing the copy through
    // scratch_.
    if (capture_) return appendRead(*capture_, n);
    if (Error e = checkAvailable(n, "a string")) return e;
    while (n > 0) {
        size_t k = static_cast<size_t>(std::min<uint64_t>(n, kPieceBytes));
        scratch_.resize(k);
        if (Error e = readRaw(scratch_.data(), k)) return e;
        n -= k;
    }
    return {};
}

Error SnapshotReader::readU8(uint8_t& v) {
    char c;
    if (Error e = readRaw(&c, 1)) return e;
    v = static_cast<uint8_t>(c);
    return {};
}

Error SnapshotReader::readSigned(int n, int64_t& v) {
    unsigned char buf[8];
    if (Error e = readRaw(reinterpret_cast<char*>(buf), n)) return e;
    v = loadLe(buf, n);
    return {};
}

Error SnapshotReader::readBinaryDouble(double& v) {
    int64_t bits;
    if (Error e = readSigned(8, bits)) return e;
    v = std::bit_cast<double>(bits);
    return {};
}

Error SnapshotReader::readTextDouble(double& v) {
    uint8_t len;
    if (Error e = readU8(len)) return e;
    static constexpr double kSpecial[] = {__builtin_nan(""), __builtin_inf(), -__builtin_inf()};
    // These three lengths are codes with no text after them, so 253 picks index 0. Real lengths
    // stop at 252, which leaves room in buf for the terminator.
    if (len >= 253) {
        v = kSpecial[len - 253];
        return {};
    }
    char buf[256];
    if (Error e = readRaw(buf, len)) return e;
    buf[len] = '\0';
    char* end = nullptr;
    v = std::strtod(buf, &end);
    // Empty text needs its own test: strtod then stops at buf, which equals buf + len.
    if (len == 0 || end != buf + len) return fail("score text is not a number");
    return {};
}

// The top two bits choose the form. 00 keeps the value in the low six bits; 01 adds a second byte,
// so 0x42 0x10 gives (2 << 8) | 16 = 528; 11 marks a string encoding, whose number goes into v. 10
// leaves the switch, and only 0x80 and 0x81 are accepted, followed by 4 or 8 bytes, highest first.
Error SnapshotReader::readLenOrEnc(uint64_t& v, bool& encoded) {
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

Error SnapshotReader::readLen(uint64_t& v) {
    bool encoded;
    if (Error e = readLenOrEnc(v, encoded)) return e;
    if (encoded) return fail("string encoding where a length belongs");
    return {};
}

// Reads the compressed length, then the expanded one. Rejecting an impossible ratio here keeps a
// few corrupt bytes from making callers allocate a huge output.
Error SnapshotReader::readLzfHeader(uint64_t& clen, uint64_t& ulen) {
    if (Error e = readLen(clen)) return e;
    if (Error e = readLen(ulen)) return e;
    if (ulen > lzfMaxExpansion64(clen))
        return fail("compressed string of " + std::to_string(clen) + " bytes claims " +
                    std::to_string(ulen) + " bytes expanded");
    return checkAvailable(clen, "a compressed string");
}

Error SnapshotReader::readString(std::string& out) {
    out.clear();
    uint64_t n;
    bool encoded;
    if (Error e = readLenOrEnc(n, encoded)) return e;
    if (!encoded) return appendRead(out, n);
    switch (n) {
        case kEncInt8:
        case kEncInt16:
        case kEncInt32: {
            int64_t v;
            if (Error e = readSigned(1 << n, v)) return e;
            out = decimal(v);
            return {};
        }
        case kEncLzf: {
            uint64_t clen, ulen;
            if (Error e = readLzfHeader(clen, ulen)) return e;
            std::string packed;
            if (Error e = appendRead(packed, clen)) return e;
            // Bounded by the bytes that actually arrived: ulen <= lzfMaxExpansion(clen).
            auto r = lzfDecompress(packed, static_cast<size_t>(ulen));
            if (!r.ok()) return fail(r.err.msg);
            out = std::move(r.value);
            return {};
        }
    }
    return fail("unknown string encoding " + std::to_string(n));
}

Error SnapshotReader::skipString() {
    uint64_t n;
    bool encoded;
    if (Error e = readLenOrEnc(n, encoded)) return e;
    if (!encoded) return skipBytes(n);
    switch (n) {
        case kEncInt8:
        case kEncInt16:
        case kEncInt32:
            // Skips the 1, 2 or 4 raw bytes without decoding, so a capture keeps the encoded form.
            return skipBytes(uint64_t{1} << n);
        case kEncLzf: {
            uint64_t clen, ulen;
            if (Error e = readLzfHeader(clen, ulen)) return e;
            return skipBytes(clen);
        }
    }
    return fail("unknown string encoding " + std::to_string(n));
}

Error SnapshotReader::readStringLength(uint64_t& n) {
    bool encoded;
    if (Error e = readLenOrEnc(n, encoded)) return e;
    if (!encoded) return {};
    if (n <= kEncInt32) {
        n = 20;
        return {};
    }
    if (n != kEncLzf) return fail("unknown string encoding " + std::to_string(n));
    uint64_t clen;
    // The expanded length lands in n, replacing the encoding number; the compressed bytes remain
    // unread.
    return readLzfHeader(clen, n);
}

// The bytes of a Piece are valid only during the call to fn, as the buffer behind them is reused
// or freed. An integer arrives as one piece of decimal text.
Error SnapshotReader::readStringPieces(const PieceFn& fn) {
    uint64_t n;
    bool encoded;
    if (Error e = readLenOrEnc(n, encoded)) return e;
    if (encoded && n != kEncLzf) {
        std::string text;
        if (n > kEncInt32) return fail("unknown string encoding " + std::to_string(n));
        int64_t v;
        if (Error e = readSigned(1 << n, v)) return e;
        text = decimal(v);
        return fn(Piece{text, 0, text.size()});
    }
    if (!encoded) {
        if (Error e = checkAvailable(n, "a string")) return e;
        if (n == 0) return fn(Piece{{}, 0, 0});
        for (uint64_t off = 0; off < n;) {
            scratch_.resize(static_cast<size_t>(std::min<uint64_t>(n - off, kPieceBytes)));
            if (Error e = readRaw(scratch_.data(), scratch_.size())) return e;
            if (Error e = fn(Piece{scratch_, off, n})) return e;
            // Relies on scratch_ keeping its size across fn, so fn must not call skipBytes on this
            // reader.
            off += scratch_.size();
        }
        return {};
    }
    uint64_t clen, ulen;
    if (Error e = readLzfHeader(clen, ulen)) return e;
    uint64_t off = 0;
    Error passed;  // errors of the reads and of fn, which need no further wrapping
    // Both callbacks record their result in passed, so a failure from a read or from fn is
    // returned unchanged, while an error of the decompressor itself gets the input's name and
    // position from fail.
    auto pull = [&](char* buf, size_t k) { return passed = readRaw(buf, k); };
    auto emit = [&](std::string_view v) {
        passed = fn(Piece{v, off, ulen});
        off += v.size();
        return passed;
    };
    if (Error e = lzfDecompressStream(clen, ulen, kPieceBytes, pull, emit))
        return passed ? passed : fail(e.msg);
    if (ulen == 0) return fn(Piece{{}, 0, 0});
    return {};
}
