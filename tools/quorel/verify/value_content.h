#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "snapshot/value_sink.h"

// One decoded value in a form that does not depend on its encoding: sets sorted, hashes
// and sorted sets sorted by field or member, stream pending entries with their owners.
// Filled by the value decoder (it is a sink), then put in order by finish(). Element bytes
// live back to back in one buffer, so a value costs a few allocations however many elements
// it has, and none once a reused object has grown to the size of the values it sees.
class ValueContent : public ValueSink {
  public:
    // Where an element's bytes sit in the buffer.
    struct Span {
        size_t offset = 0;
        size_t size = 0;
    };
    struct Member {
        Span name;
        double score = 0;
    };
    struct Field {
        Span name, value;
        int64_t expireMs = -1;
    };
    struct Entry {
        StreamId id;
        Span fields;  // field/value pairs, each length-prefixed
    };
    struct Pending {
        StreamId id;
        uint64_t deliveryCount = 0;
        Span owner;
    };
    struct Group {
        Span name;
        StreamId lastDeliveredId;
        int64_t entriesRead = -1;
        std::vector<Pending> pending;  // ascending IDs
        std::vector<Span> consumers;
    };

    ValueKind kind = ValueKind::String;
    Span string;               // a string; a module value's raw bytes
    std::vector<Span> items;   // list elements in order, set members sorted
    std::vector<Member> zset;  // by member
    std::vector<Field> hash;   // by field name
    std::vector<Entry> entries;
    StreamMeta meta;
    std::vector<Group> groups;  // by name
    uint64_t moduleId = 0;

    std::string_view text(Span s) const { return {bytes_.data() + s.offset, s.size}; }
    // Empties the value for the next one, keeping what was allocated unless it is large.
    void clear();
    // Sorts what has no order of its own; call once the decoder is done.
    void finish();

    Error begin(ValueKind k, uint8_t type) override;
    Error stringPiece(const Piece& p) override;
    Error listElement(const Piece& p) override;
    Error setMember(std::string_view m) override;
    Error zsetMember(std::string_view m, double score) override;
    Error hashField(std::string_view f, std::string_view v, int64_t expireMs) override;
    Error streamEntry(StreamId id, std::span<const StreamField> fields) override;
    Error streamMeta(const StreamMeta& m) override;
    Error streamGroup(const StreamGroup& g) override;
    Error streamGroupPending(const StreamPending& p) override;
    Error streamConsumer(const StreamConsumer& c) override;
    Error streamConsumerPending(StreamId id) override;
    Error moduleValue(uint64_t id) override;
    Error moduleBytes(std::string_view raw) override;

  private:
    Span keep(std::string_view s);
    void extend(Span& span, std::string_view s);

    std::string bytes_;
};
