/*
 * Decodes the compact blobs that snapshots use for small collections: listpacks, ziplists, intsets
 * and zipmaps. The two cursors hand out one element per next() call: the first call checks the
 * header, later calls decode the entry at pos_ and step over it, and the end marker leads to
 * finish(), which compares the totals with the header. Intsets and zipmaps are decoded in one call
 * that passes elements to a callback as they are read, so a callback may have run before an error
 * is returned. Strings are views into the blob, which has to outlive them.
 */
#include "snapshot/encodings.h"

#include "numbers.h"

#include <charconv>
#include <cstring>
#include <string>

namespace {

// A header count of 65535 means the writer gave no exact number, so finish() then skips the
// comparison with the elements seen.
constexpr uint16_t kUnknownCount = 65535;
constexpr uint8_t kEnd = 0xFF;

// Reads n bytes (at most 8), lowest first, by going from the last byte down: bytes 34 12 give
// 0x1234. It checks no bounds, so callers compare at + n with the blob size first.
uint64_t loadLe(std::string_view b, size_t at, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
    return v;
}

// Two's complement of the low w bits.
int64_t signExtend(uint64_t u, int w) {
    // A width of 64 is left out because shifting a 64-bit value by 64 is undefined, and there is
    // nothing to extend. With w = 13, 0x1FFF has bit 12 set and becomes -1, while 0x0FFF stays
    // 4095.
    if (w < 64 && (u >> (w - 1)) & 1) u |= ~uint64_t{0} << w;
    return static_cast<int64_t>(u);
}

uint8_t byteAt(std::string_view b, size_t at) {
    return static_cast<uint8_t>(b[at]);
}

Error lpFail(const std::string& what, size_t at) {
    return Error{"listpack: " + what + " at offset " + std::to_string(at)};
}

Error zlFail(const std::string& what, size_t at) {
    return Error{"ziplist: " + what + " at offset " + std::to_string(at)};
}

Error countMismatch(const char* blob, uint64_t declared, uint64_t seen) {
    return Error{std::string(blob) + ": header counts " + std::to_string(declared) +
                 " elements, found " + std::to_string(seen)};
}

}  // namespace

// The text is built here so that text() can return a view for integers too. The longest int64_t,
// with its sign, takes 20 characters, so the 24-byte buffer is large enough. That view points into
// the item itself and changes with the next setInt().
void PackedItem::setInt(int64_t v) {
    isInt = true;
    num = v;
    auto r = std::to_chars(digits_, digits_ + sizeof digits_, v);
    ndigits_ = static_cast<uint8_t>(r.ptr - digits_);
}

// out is assigned even when a string does not parse, so its value counts only when the result is
// true.
bool packedInt(const PackedItem& item, int64_t& out) {
    if (item.isInt) {
        out = item.num;
        return true;
    }
    auto r = parseInt64(item.str);
    out = r.value;
    return r.ok();
}

// The size has to match the writer's choice exactly, since next() compares the bytes: 16382 takes
// two bytes, but 16383 takes three although it would fit in 14 bits.
size_t listpackBacklenSize(uint64_t n) {
    // Each byte holds 7 bits, but the thresholds stop one short of each power of two.
    if (n <= 127) return 1;
    if (n < 16383) return 2;
    if (n < 2097151) return 3;
    if (n < 268435455) return 4;
    return 5;
}

Error ListpackCursor::open() {
    // Seven bytes are the smallest listpack: a 4-byte total size, a 2-byte count and the end
    // marker.
    if (blob_.size() < 7) return lpFail("blob of " + std::to_string(blob_.size()) + " bytes", 0);
    if (loadLe(blob_, 0, 4) != blob_.size())
        return lpFail("header size " + std::to_string(loadLe(blob_, 0, 4)) + " for a blob of " +
                          std::to_string(blob_.size()) + " bytes",
                      0);
    if (byteAt(blob_, blob_.size() - 1) != kEnd) return lpFail("no end marker", blob_.size() - 1);
    declared_ = static_cast<uint32_t>(loadLe(blob_, 4, 2));
    pos_ = 6;
    return {};
}

// Called when 0xFF stands where an entry would start. It ends the list only in the blob's last
// byte; got stays false both for a good end and for an error, so the returned Error tells them
// apart.
Error ListpackCursor::finish(bool& got) {
    got = false;
    if (pos_ != blob_.size() - 1) return lpFail("end marker inside the entries", pos_);
    if (declared_ != kUnknownCount && declared_ != seen_)
        return countMismatch("listpack", declared_, seen_);
    ended_ = true;
    return {};
}

// Decodes the entry at pos_ into item; length is its size without the back-length.
Error ListpackCursor::entry(PackedItem& item, uint64_t& length) {
    // next() calls this only when the byte at pos_ is not the end marker, and open() made sure the
    // last byte is one, so room is at least 1 here.
    const size_t room = blob_.size() - 1 - pos_;  // bytes before the end marker
    const uint8_t b = byteAt(blob_, pos_);
    uint64_t head = 1, data = 0;
    int intBits = 0;
    if ((b & 0x80) == 0) {
        item.setInt(b & 0x7F);
    } else if ((b & 0xC0) == 0x80) {
        data = b & 0x3F;
    } else if ((b & 0xE0) == 0xC0) {
        head = 2;
        intBits = 13;
    } else if ((b & 0xF0) == 0xE0) {
        head = 2;
        // If the length bytes do not fit, data stays 0 and the check of head against room below
        // reports the error. The same holds for the 32-bit form.
        if (room >= 2) data = (uint64_t{b & 0x0Fu} << 8) | byteAt(blob_, pos_ + 1);  // big-endian
    } else if (b == 0xF0) {
        head = 5;
        if (room >= 5) data = loadLe(blob_, pos_ + 1, 4);
    } else if (b >= 0xF1 && b <= 0xF4) {
        static constexpr int kBits[] = {16, 24, 32, 64};
        intBits = kBits[b - 0xF1];
        head = 1 + intBits / 8;
    } else {
        return lpFail("invalid entry encoding " + std::to_string(b), pos_);
    }
    // Both bounds checks come before the integer bytes are read and before substr() is called. The
    // sums are 64-bit, so a 32-bit string length cannot wrap them.
    if (head > room) return lpFail("entry header past the end", pos_);
    length = head + data;
    if (length + listpackBacklenSize(length) > room) return lpFail("entry past the end", pos_);
    if (intBits == 13) {
        // The five low bits of the first byte are the high bits of the number, giving -4096 to
        // 4095: bytes DF FF make 0x1FFF, which is -1.
        item.setInt(signExtend(((b & 0x1Fu) << 8) | byteAt(blob_, pos_ + 1), 13));
    } else if (intBits > 0) {
        item.setInt(signExtend(loadLe(blob_, pos_ + 1, intBits / 8), intBits));
    } else if ((b & 0x80) != 0) {
        item.setStr(blob_.substr(pos_ + head, data));
    }
    return {};
}

Error ListpackCursor::next(PackedItem& item, bool& got) {
    got = false;
    if (ended_) return {};
    // A failed call leaves pos_ where it was, so calling again meets the same error instead of
    // skipping ahead.
    if (pos_ == 0)
        if (Error e = open()) return e;
    if (byteAt(blob_, pos_) == kEnd) return finish(got);
    uint64_t length;
    if (Error e = entry(item, length)) return e;
    size_t backlen = listpackBacklenSize(length);
    // The back-length is stored in 7-bit groups, highest first, with the top bit set on every byte
    // but the first; a backward reader thus knows where it stops. A length of 200 needs two bytes:
    // 200 >> 7 is 01, and the low bits 48 with the top bit give C8.
    unsigned char want[5];
    for (size_t i = 0; i < backlen; ++i) {
        unsigned shift = static_cast<unsigned>(7 * (backlen - 1 - i));
        want[i] = static_cast<unsigned char>(((length >> shift) & 0x7F) | (i > 0 ? 0x80 : 0));
    }
    if (std::memcmp(blob_.data() + pos_ + length, want, backlen) != 0)
        return lpFail("back-length does not match the entry", pos_);
    // entry() has checked that this sum fits before the end marker, so pos_ lands at most on the
    // marker and the next byteAt() stays inside the blob.
    pos_ += length + backlen;
    ++seen_;
    got = true;
    return {};
}

Error ZiplistCursor::open() {
    // Eleven bytes are the smallest ziplist: total size, tail offset, a 2-byte count and the end
    // marker.
    if (blob_.size() < 11) return zlFail("blob of " + std::to_string(blob_.size()) + " bytes", 0);
    if (loadLe(blob_, 0, 4) != blob_.size())
        return zlFail("header size " + std::to_string(loadLe(blob_, 0, 4)) + " for a blob of " +
                          std::to_string(blob_.size()) + " bytes",
                      0);
    if (byteAt(blob_, blob_.size() - 1) != kEnd) return zlFail("no end marker", blob_.size() - 1);
    tail_ = static_cast<uint32_t>(loadLe(blob_, 4, 4));
    if (tail_ > blob_.size() - 1) return zlFail("tail offset past the end", 4);
    declared_ = static_cast<uint32_t>(loadLe(blob_, 8, 2));
    // Starting lastStart_ at 10 makes finish() accept an empty ziplist only if its tail offset is
    // 10, the place of the end marker.
    pos_ = lastStart_ = 10;
    return {};
}

Error ZiplistCursor::finish(bool& got) {
    got = false;
    if (pos_ != blob_.size() - 1) return zlFail("end marker inside the entries", pos_);
    if (lastStart_ != tail_) return zlFail("tail offset is not the last entry", 4);
    if (declared_ != kUnknownCount && declared_ != seen_)
        return countMismatch("ziplist", declared_, seen_);
    ended_ = true;
    return {};
}

// Decodes the encoding at offset at; size becomes the encoding's bytes plus its data.
Error ZiplistCursor::encoding(size_t at, PackedItem& item, uint64_t& size) {
    // next() has checked the previous-length bytes, so at is no further than the end marker and
    // the subtraction cannot wrap.
    const size_t room = blob_.size() - 1 - at;
    if (room < 1) return zlFail("entry past the end", at);
    const uint8_t b = byteAt(blob_, at);
    uint64_t head = 1, data = 0;
    switch (b >> 6) {
        case 0:
            data = b & 0x3F;
            break;
        case 1:  // lengths of the string forms are big-endian
            head = 2;
            if (room >= 2) data = (uint64_t{b & 0x3Fu} << 8) | byteAt(blob_, at + 1);
            break;
        case 2:
            head = 5;
            for (size_t i = 1; i < 5 && room >= 5; ++i) data = (data << 8) | byteAt(blob_, at + i);
            break;
        default: {
            // Width 0 stands for the forms with no data bytes: 0xF1 to 0xFD carry the number in
            // their low four bits, plus one, so F1 is 0 and FD is 12. The other codes are followed
            // by a little-endian integer of width bytes.
            int width = b == 0xC0 ? 2 : b == 0xD0 ? 4 : b == 0xE0 ? 8 : b == 0xF0 ? 3 : 0;
            if (b == 0xFE) width = 1;
            if (width == 0 && (b < 0xF1 || b > 0xFD))
                return zlFail("invalid entry encoding " + std::to_string(b), at);
            if (static_cast<uint64_t>(1 + width) > room) return zlFail("entry past the end", at);
            item.setInt(width == 0 ? (b & 0x0F) - 1
                                   : signExtend(loadLe(blob_, at + 1, width), 8 * width));
            size = 1 + width;
            return {};
        }
    }
    // Testing head first keeps room - head from wrapping.
    if (head > room || data > room - head) return zlFail("entry past the end", at);
    item.setStr(blob_.substr(at + head, data));
    size = head + data;
    return {};
}

Error ZiplistCursor::next(PackedItem& item, bool& got) {
    got = false;
    if (ended_) return {};
    if (pos_ == 0)
        if (Error e = open()) return e;
    if (byteAt(blob_, pos_) == kEnd) return finish(got);
    const size_t room = blob_.size() - 1 - pos_;
    uint64_t prev = byteAt(blob_, pos_), prevHead = 1;
    if (prev == 0xFE) {  // the five-byte form, kept by writers even for small values
        prevHead = 5;
        if (room < 5) return zlFail("entry past the end", pos_);
        prev = loadLe(blob_, pos_ + 1, 4);
    }
    // prevSize_ starts at 0, so the first entry has to state a previous length of 0.
    if (prev != prevSize_)
        return zlFail("previous-entry length " + std::to_string(prev) + ", the entry before has " +
                          std::to_string(prevSize_),
                      pos_);
    uint64_t size;
    if (Error e = encoding(pos_ + prevHead, item, size)) return e;
    lastStart_ = pos_;
    // An entry's size includes its own previous-length field. A 5-byte string with one-byte fields
    // takes 1 + 1 + 5 = 7 bytes, and the next entry has to begin with 7.
    prevSize_ = prevHead + size;
    pos_ += prevSize_;
    ++seen_;
    got = true;
    return {};
}

Error decodeIntset(std::string_view blob, const std::function<Error(int64_t)>& fn) {
    if (blob.size() < 8) return Error{"intset: blob of " + std::to_string(blob.size()) + " bytes"};
    uint64_t width = loadLe(blob, 0, 4), count = loadLe(blob, 4, 4);
    if (width != 2 && width != 4 && width != 8)
        return Error{"intset: element width " + std::to_string(width)};
    // count is below 2^32 and width at most 8, so the product cannot overflow. Three elements of
    // width 2 need exactly 14 bytes.
    if (8 + count * width != blob.size())
        return Error{"intset: " + std::to_string(count) + " elements of " + std::to_string(width) +
                     " bytes in a blob of " + std::to_string(blob.size())};
    if (count == 0) return Error{"intset: no elements"};
    int64_t prev = 0;
    for (uint64_t i = 0; i < count; ++i) {
        int64_t v = signExtend(loadLe(blob, 8 + i * width, static_cast<int>(width)),
                               static_cast<int>(8 * width));
        // The order is strict, so duplicates are refused as well. The first element has no
        // predecessor, and prev's initial 0 must not be compared with it.
        if (i > 0 && v <= prev) return Error{"intset: elements out of order"};
        prev = v;
        if (Error e = fn(v)) return e;
    }
    return {};
}

namespace {

// A zipmap length: one byte below 254, or 254 and four little-endian bytes.
Error zipmapLen(std::string_view b, size_t& pos, uint64_t& len) {
    len = byteAt(b, pos);
    if (len == 254) {
        // The caller makes sure pos is before the end marker; all five bytes have to fit before it
        // too.
        if (b.size() - 1 - pos < 5) return Error{"zipmap: length past the end"};
        len = loadLe(b, pos + 1, 4);
        pos += 5;
        return {};
    }
    ++pos;
    return {};
}

Error zipmapTake(std::string_view b, size_t& pos, uint64_t n, std::string_view& out) {
    // pos may be at the end marker but not past it, or the subtraction would wrap. An n of 0 is
    // fine and gives an empty view.
    if (n > b.size() - 1 - pos) return Error{"zipmap: entry past the end"};
    out = b.substr(pos, n);
    pos += n;
    return {};
}

}  // namespace

Error decodeZipmap(std::string_view blob,
                   const std::function<Error(std::string_view, std::string_view)>& fn) {
    if (blob.size() < 2 || byteAt(blob, blob.size() - 1) != kEnd)
        return Error{"zipmap: no end marker"};
    const uint8_t declared = byteAt(blob, 0);
    size_t pos = 1;
    uint64_t pairs = 0;
    // The last byte is known to be 0xFF and no step moves pos beyond it, so the loop ends inside
    // the blob.
    while (byteAt(blob, pos) != kEnd) {
        uint64_t klen, vlen, unused;
        std::string_view field, value, skipped;
        if (Error e = zipmapLen(blob, pos, klen)) return e;
        if (Error e = zipmapTake(blob, pos, klen, field)) return e;
        // A 0xFF here would otherwise be read by zipmapLen() as a length of 255.
        if (pos >= blob.size() - 1 || byteAt(blob, pos) == kEnd)
            return Error{"zipmap: field without a value"};
        if (Error e = zipmapLen(blob, pos, vlen)) return e;
        if (pos >= blob.size() - 1) return Error{"zipmap: entry past the end"};
        unused = byteAt(blob, pos++);  // free bytes after the value
        if (Error e = zipmapTake(blob, pos, vlen, value)) return e;
        if (Error e = zipmapTake(blob, pos, unused, skipped)) return e;
        ++pairs;
        if (Error e = fn(field, value)) return e;
    }
    if (pos != blob.size() - 1) return Error{"zipmap: end marker inside the entries"};
    if (pairs == 0) return Error{"zipmap: no entries"};
    // The count is a single byte, so from 254 up it is not taken as exact and the pairs are not
    // compared with it.
    if (declared < 254 && declared != pairs) return countMismatch("zipmap", declared, pairs);
    return {};
}
