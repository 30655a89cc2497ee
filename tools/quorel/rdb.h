#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "result.h"

// Where snapshot bytes come from: a socket, a spill file, a string in tests.
class ByteSource {
  public:
    virtual ~ByteSource() = default;
    // Fills buf with exactly n bytes, or fails (end of input counts as a failure).
    [[nodiscard]] virtual Error read(char* buf, size_t n) = 0;
};

// Bytes held in memory (a snapshot file read whole, a test fixture).
class StringSource : public ByteSource {
  public:
    explicit StringSource(std::string data) : data_(std::move(data)) {}
    [[nodiscard]] Error read(char* buf, size_t n) override;
    size_t remaining() const { return data_.size() - pos_; }

  private:
    std::string data_;
    size_t pos_ = 0;
};

// One key of the snapshot, ready for RESTORE.
struct RdbEntry {
    int64_t db = 0;         // database selected when the key was read
    std::string key;        // raw key bytes
    int64_t expireMs = -1;  // absolute Unix time in milliseconds; -1 = no expiry
    std::string payload;    // DUMP form: type byte, value bytes, 2-byte version, 8-byte CRC-64
    int64_t idleSec = -1;   // LRU idle time when the source recorded one, else -1
    int freq = -1;          // LFU counter when the source recorded one, else -1
};

// Streams a snapshot: header, aux fields, databases, keys, EOF opcode and its checksum.
// Reads exactly up to the end of the checksum, never past it, so a caller can check a
// trailing end marker (diskless form) itself. Memory is bounded by the largest single value.
class RdbParser {
  public:
    using AuxHandler = std::function<void(const std::string& name, const std::string& value)>;
    using FunctionHandler = std::function<Error(std::string&& code)>;

    explicit RdbParser(ByteSource& src) : src_(src) {}
    // Calls onEntry for every key in stream order; an error from onEntry stops the parse
    // and is returned.
    [[nodiscard]] Error parse(const std::function<Error(RdbEntry&&)>& onEntry);
    int version() const { return version_; }
    uint64_t bytesRead() const { return bytesRead_; }

    // Sees every AUX field (repl-stream-db, repl-offset, ...) with its decoded value.
    void setAuxHandler(AuxHandler h) { onAux_ = std::move(h); }
    // Receives each function library's source, as FUNCTION LOAD takes it. Libraries are not
    // keys, so without a handler they are skipped and only counted.
    void setFunctionHandler(FunctionHandler h) { onFunction_ = std::move(h); }
    uint64_t functionsSkipped() const { return functionsSkipped_; }
    // Module global data cannot be restored through RESTORE; it is skipped and counted.
    uint64_t moduleAuxSkipped() const { return moduleAuxSkipped_; }

  private:
    [[nodiscard]] Error fail(const std::string& what) const;
    [[nodiscard]] Error readRaw(char* buf, size_t n);
    [[nodiscard]] Error appendRead(std::string& dst, uint64_t n);
    [[nodiscard]] Error skipBytes(uint64_t n);
    [[nodiscard]] Error readU8(uint8_t& v);
    [[nodiscard]] Error readLenOrEnc(uint64_t& v, bool& encoded);
    [[nodiscard]] Error readLen(uint64_t& v);
    [[nodiscard]] Error readString(std::string& out);
    [[nodiscard]] Error skipString();
    [[nodiscard]] Error skipValue(uint8_t type);
    [[nodiscard]] Error skipStream(uint8_t type);
    [[nodiscard]] Error skipModuleOps();

    ByteSource& src_;
    int version_ = 0;
    uint64_t bytesRead_ = 0;
    uint64_t crc_ = 0;
    std::string* capture_ = nullptr;  // when set, every byte read is appended here too
    std::string scratch_;
    AuxHandler onAux_;
    FunctionHandler onFunction_;
    uint64_t functionsSkipped_ = 0;
    uint64_t moduleAuxSkipped_ = 0;
};
