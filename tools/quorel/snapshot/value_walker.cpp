/*
 * Moves a reader past a value without decoding it, and maps type bytes to value kinds. skipValue
 * chooses a walker by how the type is laid out, not by its kind, so encodings stored as one string
 * share a single call. Blobs are not opened, which means that a value can be skipped here and
 * still fail to decode. The layouts must agree with what the decoders read, and a new encoding has
 * to be added both to valueKindOf and to skipValue. skipModuleOps also serves the module decoder,
 * which captures the bytes it passes.
 */
#include "snapshot/value_walker.h"

namespace {

// Each opcode tells which payload follows it. The numbers are part of the stored data and cannot
// be reassigned.
enum ModuleOp : uint64_t {
    kModOpEof = 0,
    kModOpSint = 1,
    kModOpUint = 2,
    kModOpFloat = 3,
    kModOpDouble = 4,
    kModOpString = 5,
};

// Skips a count and then perElement strings for each element: 1 for lists and sets, 2 for
// field/value pairs and stream nodes. Nested loops avoid a product that could overflow.
Error skipStrings(SnapshotReader& r, int perElement) {
    uint64_t n;
    if (Error e = r.readLen(n)) return e;
    for (uint64_t i = 0; i < n; ++i)
        for (int k = 0; k < perElement; ++k)
            if (Error e = r.skipString()) return e;
    return {};
}

// These numbers vary in encoded size, so they have to be read to be passed; the values are
// dropped.
Error skipLens(SnapshotReader& r, int count) {
    uint64_t n;
    for (int i = 0; i < count; ++i)
        if (Error e = r.readLen(n)) return e;
    return {};
}

// Binary scores take 8 bytes; text scores are led by one byte that gives their length or marks a
// special value.
Error skipZset(SnapshotReader& r, bool binaryScores) {
    uint64_t n;
    if (Error e = r.readLen(n)) return e;
    for (uint64_t i = 0; i < n; ++i) {
        if (Error e = r.skipString()) return e;
        if (binaryScores) {
            if (Error e = r.skipBytes(8)) return e;
            continue;
        }
        uint8_t len;
        if (Error e = r.readU8(len)) return e;
        // 253..255 stand for NaN and the infinities and carry no text.
        if (len < 253)
            if (Error e = r.skipBytes(len)) return e;
    }
    return {};
}

Error skipQuicklist2(SnapshotReader& r) {
    uint64_t n;
    if (Error e = r.readLen(n)) return e;
    for (uint64_t i = 0; i < n; ++i) {
        uint64_t container;
        if (Error e = r.readLen(container)) return e;
        // Both known containers hold exactly one string. For another kind the size would be a
        // guess, so it is an error even when skipping.
        if (container != kQuicklistPlain && container != kQuicklistPacked)
            return r.fail("unknown list node container " + std::to_string(container));
        if (Error e = r.skipString()) return e;
    }
    return {};
}

// Field, value and its expiry time (8 bytes) of each field, in Valkey's form.
Error skipValkeyHash2(SnapshotReader& r) {
    uint64_t n;
    if (Error e = r.readLen(n)) return e;
    for (uint64_t i = 0; i < n; ++i) {
        if (Error e = r.skipString()) return e;
        if (Error e = r.skipString()) return e;
        if (Error e = r.skipBytes(8)) return e;
    }
    return {};
}

// TTL, field and value of each field; the minimum expiry comes first in the released form.
Error skipHashWithTtls(SnapshotReader& r, bool released) {
    // Reading these 8 bytes in the pre-release form would swallow the element count.
    if (released)
        if (Error e = r.skipBytes(8)) return e;
    uint64_t n;
    if (Error e = r.readLen(n)) return e;
    for (uint64_t i = 0; i < n; ++i) {
        // The TTL is length-encoded and comes first, whereas Valkey's form ends each field with a
        // fixed 8-byte time.
        if (Error e = skipLens(r, 1)) return e;
        if (Error e = r.skipString()) return e;
        if (Error e = r.skipString()) return e;
    }
    return {};
}

// Follows the nesting of the data: groups, each with its pending entries, then its consumers with
// the IDs they own. The type decides which counters and times are present.
Error skipStreamGroups(SnapshotReader& r, uint8_t type) {
    uint64_t groups;
    if (Error e = r.readLen(groups)) return e;
    for (uint64_t g = 0; g < groups; ++g) {
        if (Error e = r.skipString()) return e;  // name
        // Last delivered ID, then entries read from the second form on.
        if (Error e = skipLens(r, type == kRdbStreamListpacks ? 2 : 3)) return e;
        uint64_t pending;
        if (Error e = r.readLen(pending)) return e;
        for (uint64_t p = 0; p < pending; ++p) {
            if (Error e = r.skipBytes(16 + 8)) return e;  // ID, delivery time
            if (Error e = skipLens(r, 1)) return e;       // delivery count
        }
        uint64_t consumers;
        if (Error e = r.readLen(consumers)) return e;
        for (uint64_t c = 0; c < consumers; ++c) {
            if (Error e = r.skipString()) return e;                                      // name
            // The third form adds the active time to the seen time, 8 bytes each.
            if (Error e = r.skipBytes(type == kRdbStreamListpacks3 ? 16 : 8)) return e;  // times
            // Owned entries are raw 16-byte IDs, without the time and count of the group's list.
            uint64_t owned;
            if (Error e = r.readLen(owned)) return e;
            for (uint64_t p = 0; p < owned; ++p)
                if (Error e = r.skipBytes(16)) return e;
        }
    }
    return {};
}

// An ID is two numbers here, so the first form has 1 + 2 = 3 and the later ones 3 + 2 + 2 + 1 = 8.
Error skipStream(SnapshotReader& r, uint8_t type) {
    if (Error e = skipStrings(r, 2)) return e;  // nodes: master ID, listpack of entries
    // Length, last ID; then first ID, max deleted ID and entries added from the second form on.
    if (Error e = skipLens(r, type == kRdbStreamListpacks ? 3 : 8)) return e;
    return skipStreamGroups(r, type);
}

}  // namespace

// Gives no kind for unknown types or for kRdbModule, whose pre-release form cannot be read. The
// decoder picks its method from this result, so a type listed under the wrong kind would be read
// with the wrong layout.
std::optional<ValueKind> valueKindOf(uint8_t type) {
    switch (type) {
        case kRdbString:
            return ValueKind::String;
        case kRdbList:
        case kRdbListZiplist:
        case kRdbListQuicklist:
        case kRdbListQuicklist2:
            return ValueKind::List;
        case kRdbSet:
        case kRdbSetIntset:
        case kRdbSetListpack:
            return ValueKind::Set;
        case kRdbZset:
        case kRdbZset2:
        case kRdbZsetZiplist:
        case kRdbZsetListpack:
            return ValueKind::Zset;
        case kRdbHash:
        case kRdbHashZipmap:
        case kRdbHashZiplist:
        case kRdbHashListpack:
        case kRdbHashMetadataPreGa:
        case kRdbHashListpackExPreGa:
        case kRdbHashMetadata:
        case kRdbHashListpackEx:
        case kRdbValkeyHash2:
            return ValueKind::Hash;
        case kRdbStreamListpacks:
        case kRdbStreamListpacks2:
        case kRdbStreamListpacks3:
            return ValueKind::Stream;
        case kRdbModule2:
            return ValueKind::Module;
    }
    return std::nullopt;
}

// No count precedes the opcodes: the walk ends at the end marker or at the first error. The module
// type ID must have been read before.
Error skipModuleOps(SnapshotReader& r) {
    for (;;) {
        uint64_t op;
        if (Error e = r.readLen(op)) return e;
        Error e;
        switch (op) {
            case kModOpEof:
                return {};
            case kModOpSint:
            case kModOpUint:
                // Signed and unsigned integers are both stored as length-encoded numbers, so they
                // are passed alike.
                e = skipLens(r, 1);
                break;
            case kModOpFloat:
                e = r.skipBytes(4);
                break;
            case kModOpDouble:
                e = r.skipBytes(8);
                break;
            case kModOpString:
                e = r.skipString();
                break;
            default:
                // The payload size of an unknown opcode cannot be told, so there is no way to go
                // on to the next one.
                return r.fail("unknown module data opcode " + std::to_string(op));
        }
        if (e) return e;
    }
}

// Expects the reader just after the type byte and leaves it just after the value.
Error skipValue(SnapshotReader& r, uint8_t type) {
    switch (type) {
        case kRdbString:
        case kRdbHashZipmap:
        case kRdbListZiplist:
        case kRdbSetIntset:
        case kRdbZsetZiplist:
        case kRdbHashZiplist:
        case kRdbHashListpack:
        case kRdbZsetListpack:
        case kRdbSetListpack:
        case kRdbHashListpackExPreGa:
            // These encodings keep the whole value in one string, the pre-release hash listpack
            // included, as it has no leading expiry.
            return r.skipString();
        case kRdbHashListpackEx:
            if (Error e = r.skipBytes(8)) return e;  // minimum expiry
            return r.skipString();
        case kRdbList:
        case kRdbSet:
        case kRdbListQuicklist:
            // A node of the first quicklist form is one string, so it is passed like a plain list
            // element.
            return skipStrings(r, 1);
        case kRdbHash:
            return skipStrings(r, 2);
        case kRdbZset:
        case kRdbZset2:
            // Selects the score format; the rest of the layout is the same in both.
            return skipZset(r, type == kRdbZset2);
        case kRdbListQuicklist2:
            return skipQuicklist2(r);
        case kRdbHashMetadataPreGa:
        case kRdbHashMetadata:
            return skipHashWithTtls(r, type == kRdbHashMetadata);
        case kRdbValkeyHash2:
            return skipValkeyHash2(r);
        case kRdbStreamListpacks:
        case kRdbStreamListpacks2:
        case kRdbStreamListpacks3:
            return skipStream(r, type);
        case kRdbModule2:
            if (Error e = skipLens(r, 1)) return e;  // module type ID
            return skipModuleOps(r);
        case kRdbModule:
            return r.fail("module value in the pre-release form, which has no framing to skip");
    }
    return r.fail("unknown value type " + std::to_string(type));
}
