#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "result.h"
#include "snapshot/snapshot_reader.h"
#include "snapshot/value_sink.h"

// One key of the snapshot, ready for RESTORE.
struct RdbEntry {
    int64_t db = 0;         // database selected when the key was read
    std::string key;        // raw key bytes
    int64_t expireMs = -1;  // absolute Unix time in milliseconds; -1 = no expiry
    std::string payload;    // DUMP form: type byte, value bytes, 2-byte version, 8-byte CRC-64
    int64_t idleSec = -1;   // LRU idle time when the source recorded one, else -1
    int freq = -1;          // LFU counter when the source recorded one, else -1
};

// What the snapshot says about a key whose value is handed over instead of captured.
struct RdbEntryHeader {
    int64_t db = 0;
    std::string key;
    int64_t expireMs = -1;
    int64_t idleSec = -1;
    int freq = -1;
    uint8_t type = 0;  // the value's type, as rdb_format.h numbers them
    int version = 0;   // the snapshot's format version
};

// A value handed over to a large-value handler, positioned at its first byte. Decode it or
// skip it, once; a value the handler leaves alone is skipped by the parser.
class LargeValue {
  public:
    // The value's type, as rdb_format.h numbers them.
    uint8_t type() const { return type_; }
    // Streams the value's content into sink (see decodeValue).
    [[nodiscard]] Error decode(ValueSink& sink);
    // Reads past the value.
    [[nodiscard]] Error skip();

  private:
    friend class RdbParser;
    LargeValue(SnapshotReader& r, uint8_t type) : r_(r), type_(type) {}
    [[nodiscard]] Error start();
    [[nodiscard]] Error finish();

    SnapshotReader& r_;
    uint8_t type_;
    bool started_ = false;
    Error err_;
};

// Streams a snapshot: header, aux fields, databases, keys, EOF opcode and its checksum.
// Reads exactly up to the end of the checksum, never past it, so a caller can check a
// trailing end marker (diskless form) itself. Memory is bounded by the largest single value,
// or by the large-value limit when a handler is set.
class RdbParser {
  public:
    using AuxHandler = std::function<void(const std::string& name, const std::string& value)>;
    using FunctionHandler = std::function<Error(std::string&& code)>;
    using LargeValueHandler = std::function<Error(const RdbEntryHeader&, LargeValue&)>;

    explicit RdbParser(ByteSource& src) : r_(src) {}
    // Calls onEntry for every key in stream order; an error from onEntry stops the parse
    // and is returned.
    [[nodiscard]] Error parse(const std::function<Error(RdbEntry&&)>& onEntry);
    int version() const { return version_; }
    uint64_t bytesRead() const { return r_.bytesRead(); }

    // Sees every AUX field (repl-stream-db, repl-offset, ...) with its decoded value.
    void setAuxHandler(AuxHandler h) { onAux_ = std::move(h); }
    // Receives each function library's source, as FUNCTION LOAD takes it. Libraries are not
    // keys, so without a handler they are skipped and only counted.
    void setFunctionHandler(FunctionHandler h) { onFunction_ = std::move(h); }
    uint64_t functionsSkipped() const { return functionsSkipped_; }
    // Module global data cannot be restored through RESTORE; it is skipped and counted.
    uint64_t moduleAuxSkipped() const { return moduleAuxSkipped_; }

    // A value whose payload (type byte and value bytes, footer excluded) would pass
    // limitBytes goes to handler instead of onEntry: capturing stops at the limit, and the
    // handler's reads replay the captured bytes, then go on along the stream, so nothing is
    // read twice and at most limitBytes of the value are held. Once the handler returns, the
    // parse goes on after the value; an error from the handler, or from a decode it started,
    // stops the parse. A plain string is held up to stringLimitBytes instead, where that is
    // more.
    void setLargeValueHandler(uint64_t limitBytes, LargeValueHandler h,
                              uint64_t stringLimitBytes = 0);
    uint64_t largeValues() const { return largeValues_; }

  private:
    [[nodiscard]] Error readHeader();
    [[nodiscard]] Error readTrailer();
    [[nodiscard]] Error opcode(uint8_t op, bool& handled);
    [[nodiscard]] Error keyAttribute(uint8_t op, bool& handled);
    [[nodiscard]] Error moduleAux();
    [[nodiscard]] Error slotImport();
    [[nodiscard]] Error function(uint8_t op);
    // byte is the value's type byte as written, type what it stands for (rdb_format.h).
    [[nodiscard]] Error entry(uint8_t byte, uint8_t type,
                              const std::function<Error(RdbEntry&&)>& onEntry);
    [[nodiscard]] Error handOver(RdbEntry& entry, uint8_t type);

    SnapshotReader r_;
    int version_ = 0;
    int64_t db_ = 0;
    int64_t expireMs_ = -1;  // attributes of the next key only
    int64_t idleSec_ = -1;
    int freq_ = -1;
    std::string name_, value_;
    AuxHandler onAux_;
    FunctionHandler onFunction_;
    uint64_t functionsSkipped_ = 0;
    uint64_t moduleAuxSkipped_ = 0;
    uint64_t largeLimit_ = UINT64_MAX;
    uint64_t stringLimit_ = UINT64_MAX;
    LargeValueHandler onLarge_;
    uint64_t largeValues_ = 0;
};
