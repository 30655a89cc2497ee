#pragma once

#include <cstdint>
#include <optional>

#include "snapshot/snapshot_reader.h"
#include "snapshot/value_sink.h"

// The value type byte of a snapshot entry or DUMP payload.
enum RdbType : uint8_t {
    kRdbString = 0,
    kRdbList = 1,
    kRdbSet = 2,
    kRdbZset = 3,
    kRdbHash = 4,
    kRdbZset2 = 5,
    kRdbModule = 6,
    kRdbModule2 = 7,
    kRdbHashZipmap = 9,
    kRdbListZiplist = 10,
    kRdbSetIntset = 11,
    kRdbZsetZiplist = 12,
    kRdbHashZiplist = 13,
    kRdbListQuicklist = 14,
    kRdbStreamListpacks = 15,
    kRdbHashListpack = 16,
    kRdbZsetListpack = 17,
    kRdbListQuicklist2 = 18,
    kRdbStreamListpacks2 = 19,
    kRdbSetListpack = 20,
    kRdbStreamListpacks3 = 21,
    kRdbHashMetadataPreGa = 22,
    kRdbHashListpackExPreGa = 23,
    kRdbHashMetadata = 24,
    kRdbHashListpackEx = 25,
    // Valkey's hash with field expiry, type byte 22 in its own formats: given a number no format
    // uses for a type, so that it is never taken for Redis's 22 (rdb_format.h maps the bytes).
    kRdbValkeyHash2 = 0x96,
};

// Quicklist node containers of type 18.
constexpr uint64_t kQuicklistPlain = 1;
constexpr uint64_t kQuicklistPacked = 2;

// The kind of value a type byte holds; none for type bytes that hold none we can decode.
std::optional<ValueKind> valueKindOf(uint8_t type);

// Reads past one value of the given type without decoding its elements: with the reader
// capturing, this is how a value's raw bytes are copied for RESTORE.
[[nodiscard]] Error skipValue(SnapshotReader& r, uint8_t type);

// Reads past a module's sub-opcode stream up to and including its end opcode.
[[nodiscard]] Error skipModuleOps(SnapshotReader& r);
