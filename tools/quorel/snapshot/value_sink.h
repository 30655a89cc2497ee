#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "result.h"
#include "snapshot/snapshot_reader.h"

// What a decoded value is, whatever its encoding.
enum class ValueKind : uint8_t { String, List, Set, Zset, Hash, Stream, Module };

const char* valueKindName(ValueKind k);

struct StreamId {
    uint64_t ms = 0;
    uint64_t seq = 0;
    friend auto operator<=>(const StreamId&, const StreamId&) = default;
};

struct StreamField {
    std::string_view field;
    std::string_view value;
};

// A stream's counters; the second and third forms add the first ID, the largest deleted ID
// and the number of entries ever added (zero in the first form).
struct StreamMeta {
    int version = 1;  // 1, 2 or 3: which stream form the value was written in
    uint64_t length = 0;
    StreamId lastId;
    StreamId firstId;
    StreamId maxDeletedId;
    uint64_t entriesAdded = 0;
};

struct StreamGroup {
    std::string_view name;
    StreamId lastDeliveredId;
    int64_t entriesRead = -1;  // -1: unknown (the first form does not record it)
    uint64_t pendingCount = 0;
};

struct StreamPending {
    StreamId id;
    int64_t deliveryTimeMs = 0;
    uint64_t deliveryCount = 0;
};

struct StreamConsumer {
    std::string_view name;
    int64_t seenTimeMs = 0;
    int64_t activeTimeMs = -1;  // -1: never active, or not recorded (before the third form)
    uint64_t pendingCount = 0;
};

// Receives one value's content, streamed as the decoder reads it: begin, the elements in
// stored order, end. Views are valid only during the call. end() comes only after a complete
// and valid value: after an error (the decoder's, or one a method returned, which stops the
// decode and is returned by it) there is none, and what arrived must be dropped. Every
// method but begin has a default that refuses the element, so a sink that meets a kind it
// was not written for says so instead of losing it.
//
// Strings and list elements arrive as pieces (offset and total say where each sits): a
// string, and a list element stored on its own (a plain node, the oldest list form), in
// pieces of at most kPieceBytes however long it is; an element packed with others in one
// piece. Set members, zset members, hash fields and stream entries arrive whole: the
// containers that carry them (listpacks, ziplists, stream nodes) are read whole anyway, and
// an element stored on its own in a set or hash is held once, whatever its size.
//
// Order of calls per kind:
//   String: stringPiece...                          List: listElement...
//   Set: setMember...                               Zset: zsetMember... (scores never NaN)
//   Hash: hashField... (expireMs = -1 for none, else absolute Unix ms)
//   Stream: streamEntry... (live entries, ascending IDs), streamMeta, then per group:
//           streamGroup, streamGroupPending..., then per consumer: streamConsumer,
//           streamConsumerPending...
//   Module: moduleValue, moduleBytes... (the value's raw bytes, the type ID's length first)
class ValueSink {
  public:
    virtual ~ValueSink() = default;
    // rdbType is the encoding's type byte.
    [[nodiscard]] virtual Error begin(ValueKind kind, uint8_t rdbType) = 0;
    [[nodiscard]] virtual Error end() { return {}; }

    [[nodiscard]] virtual Error stringPiece(const Piece&) { return refuse("string"); }
    [[nodiscard]] virtual Error listElement(const Piece&) { return refuse("list element"); }
    [[nodiscard]] virtual Error setMember(std::string_view) { return refuse("set member"); }
    [[nodiscard]] virtual Error zsetMember(std::string_view, double) { return refuse("zset"); }
    [[nodiscard]] virtual Error hashField(std::string_view, std::string_view, int64_t) {
        return refuse("hash field");
    }
    [[nodiscard]] virtual Error streamEntry(StreamId, std::span<const StreamField>) {
        return refuse("stream entry");
    }
    [[nodiscard]] virtual Error streamMeta(const StreamMeta&) { return refuse("stream"); }
    [[nodiscard]] virtual Error streamGroup(const StreamGroup&) { return refuse("stream group"); }
    [[nodiscard]] virtual Error streamGroupPending(const StreamPending&) {
        return refuse("pending entry");
    }
    [[nodiscard]] virtual Error streamConsumer(const StreamConsumer&) {
        return refuse("stream consumer");
    }
    [[nodiscard]] virtual Error streamConsumerPending(StreamId) { return refuse("pending ID"); }
    // typeId names the module type: moduleTypeName gives its nine-character name.
    [[nodiscard]] virtual Error moduleValue(uint64_t) { return refuse("module value"); }
    [[nodiscard]] virtual Error moduleBytes(std::string_view) { return refuse("module value"); }

  private:
    static Error refuse(const char* what) {
        return Error{std::string("the value's reader does not take a ") + what};
    }
};
