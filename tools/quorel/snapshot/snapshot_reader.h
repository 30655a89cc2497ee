#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "result.h"

// Where snapshot bytes come from: a socket, a spill file, a string in tests.
class ByteSource {
  public:
    virtual ~ByteSource() = default;
    // Fills buf with exactly n bytes, or fails (end of input counts as a failure).
    [[nodiscard]] virtual Error read(char* buf, size_t n) = 0;
    // The most bytes still to come when the source knows it, so that a length beyond it fails
    // before anything is allocated for it.
    virtual uint64_t available() const { return UINT64_MAX; }
};

// Bytes held in memory (a snapshot file read whole, a DUMP payload, a test fixture).
class StringSource : public ByteSource {
  public:
    explicit StringSource(std::string data) : data_(std::move(data)) {}
    [[nodiscard]] Error read(char* buf, size_t n) override;
    uint64_t available() const override { return remaining(); }
    size_t remaining() const { return data_.size() - pos_; }

  private:
    std::string data_;
    size_t pos_ = 0;
};

// Bytes held by someone else, read without a copy; they must outlive the source.
class ViewSource : public ByteSource {
  public:
    explicit ViewSource(std::string_view data) : data_(data) {}
    [[nodiscard]] Error read(char* buf, size_t n) override;
    uint64_t available() const override { return data_.size(); }
    size_t remaining() const { return data_.size(); }

  private:
    std::string_view data_;
};

// Bytes of a string value or list element in order; offset + bytes.size() == total on the last.
struct Piece {
    std::string_view bytes;
    uint64_t offset = 0;
    uint64_t total = 0;
    bool last() const { return offset + bytes.size() == total; }
};

// The size of the pieces long strings are read and handed on in.
constexpr size_t kPieceBytes = 1 << 20;

// Reads the snapshot format's primitives (lengths, strings in their plain, integer and LZF
// forms, fixed-width fields), keeping the running CRC-64 and byte count, and optionally
// copying every byte read into a capture buffer (for DUMP payloads) or handing it to a tap.
class SnapshotReader {
  public:
    using PieceFn = std::function<Error(const Piece&)>;
    using Tap = std::function<Error(std::string_view)>;

    // what names the input in errors; offset is where in it the first byte read sits.
    explicit SnapshotReader(ByteSource& src, std::string what = "snapshot", uint64_t offset = 0)
        : src_(src), what_(std::move(what)), offset_(offset) {}

    // "<what>: <text> (at byte N)", a fault of the data.
    [[nodiscard]] Error fail(const std::string& text) const;
    // The same around the error of a read, which keeps its kind (a lost connection stays one).
    [[nodiscard]] Error fail(const Error& readError) const;
    uint64_t bytesRead() const { return bytesRead_; }
    uint64_t position() const { return offset_ + bytesRead_; }
    uint64_t crc() const { return crc_; }
    // The checksum costs time; a reader whose bytes another reader already sums goes without.
    void setChecksum(bool on) { checksum_ = on; }

    [[nodiscard]] Error readRaw(char* buf, size_t n);
    // Reads without capture, tap or error wrapping, for a source layered over this reader;
    // the bytes still count towards the checksum and the byte count.
    [[nodiscard]] Error passThrough(char* buf, size_t n);
    [[nodiscard]] Error skipBytes(uint64_t n);
    [[nodiscard]] Error readU8(uint8_t& v);
    // n-byte little-endian two's-complement integer (n <= 8).
    [[nodiscard]] Error readSigned(int n, int64_t& v);
    [[nodiscard]] Error readBinaryDouble(double& v);
    // The one-byte-length text form of a double (253 = NaN, 254 = +inf, 255 = -inf).
    [[nodiscard]] Error readTextDouble(double& v);
    [[nodiscard]] Error readLenOrEnc(uint64_t& v, bool& encoded);
    [[nodiscard]] Error readLen(uint64_t& v);
    // A whole string in any form; integers as their decimal text.
    [[nodiscard]] Error readString(std::string& out);
    [[nodiscard]] Error skipString();
    // How long the string that follows is once decoded, from its header only, which is all it
    // reads; an integer counts as the 20 characters its text takes at most.
    [[nodiscard]] Error readStringLength(uint64_t& n);
    // A string in pieces of at most kPieceBytes, however long; at least one piece, even when empty.
    [[nodiscard]] Error readStringPieces(const PieceFn& fn);

    // Every byte read from now on is appended to *dst as well, until stopCapture. A read that
    // would take *dst past limit bytes fails before reading anything, and captureOverflowed()
    // says so: the bytes not read are still in the source.
    void startCapture(std::string* dst, uint64_t limit = UINT64_MAX);
    void stopCapture() { capture_ = nullptr; }
    bool captureOverflowed() const { return overflowed_; }
    // Every byte read from now on is handed to tap as well (errors it returns end the read).
    void setTap(Tap tap) { tap_ = std::move(tap); }

  private:
    [[nodiscard]] Error appendRead(std::string& dst, uint64_t n);
    [[nodiscard]] Error checkAvailable(uint64_t n, const char* what) const;
    [[nodiscard]] Error fitCapture(uint64_t n);
    [[nodiscard]] Error account(const char* data, size_t n, bool toCapture);
    [[nodiscard]] Error readLzfHeader(uint64_t& clen, uint64_t& ulen);

    ByteSource& src_;
    std::string what_;
    uint64_t offset_;
    uint64_t bytesRead_ = 0;
    uint64_t crc_ = 0;
    bool checksum_ = true;
    std::string* capture_ = nullptr;
    uint64_t captureLimit_ = UINT64_MAX;
    bool overflowed_ = false;
    Tap tap_;
    std::string scratch_;
};

// Decimal text of v, as the server prints integers.
std::string decimal(int64_t v);
