#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "util.h"

// Where snapshot bytes come from: a socket, a spill file, a string in tests.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Fills buf with exactly n bytes, or fails (end of input counts as a failure).
    [[nodiscard]] virtual Error read(char* buf, size_t n) = 0;
};

// One key of the snapshot, ready for RESTORE.
struct RdbEntry {
    int64_t db = 0;          // database selected when the key was read
    std::string key;         // raw key bytes
    int64_t expireMs = -1;   // absolute Unix time in milliseconds; -1 = no expiry
    std::string payload;     // DUMP form: type byte, value bytes, 2-byte version, 8-byte CRC-64
};

// Streams a snapshot: header, aux fields, databases, keys, EOF opcode and its checksum.
// Reads exactly up to the end of the checksum, never past it, so a caller can check a
// trailing end marker (diskless form) itself. Memory is bounded by the largest single value.
class RdbParser {
public:
    explicit RdbParser(ByteSource& src) : src_(src) {}
    // Calls onEntry for every key in stream order; an error from onEntry stops the parse
    // and is returned.
    [[nodiscard]] Error parse(const std::function<Error(RdbEntry&&)>& onEntry);
    int version() const { return version_; }
    uint64_t bytesRead() const { return bytesRead_; }

private:
    ByteSource& src_;
    int version_ = 0;
    uint64_t bytesRead_ = 0;
};
