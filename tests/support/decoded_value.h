#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "snapshot/value_sink.h"

// A value as the decoder delivered it, kept whole for tests, with a canonical text form that
// server replies can be brought to as well (see text()).
struct DecodedValue : ValueSink {
    struct Field {
        std::string field, value;
        int64_t expireMs = -1;
    };
    struct Entry {
        StreamId id;
        std::vector<std::pair<std::string, std::string>> fields;
    };
    struct Consumer {
        std::string name;
        int64_t seen = 0, active = -1;
        std::vector<StreamId> pending;
    };
    struct Group {
        std::string name;
        StreamId lastId;
        int64_t entriesRead = -1;
        std::vector<StreamPending> pending;
        std::vector<Consumer> consumers;
    };

    ValueKind kind = ValueKind::String;
    uint8_t type = 0;
    int begins = 0, ends = 0;
    std::string string;                 // a string's pieces joined
    std::vector<std::string> elements;  // list elements, set members
    std::vector<std::pair<std::string, double>> zset;
    std::vector<Field> hash;
    std::vector<Entry> entries;
    StreamMeta meta;
    std::vector<Group> groups;
    uint64_t moduleId = 0;
    std::string moduleRaw;
    size_t pieces = 0, largestPiece = 0;

    // Unordered kinds (sets, hashes) sorted, zsets by score then member, scores and IDs as
    // numbers, strings quoted with escapes; the stream form and any piece boundaries left out.
    std::string text() const;

    Error begin(ValueKind k, uint8_t t) override;
    Error end() override;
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
    Error piece(const Piece& p, std::string& into, bool& open);
    bool elementOpen_ = false;
    bool stringOpen_ = false;
};

// "ms-seq".
std::string streamIdText(StreamId id);
// Quoted, with \\, \", \n, \r, \t and \xNN escapes.
std::string quoted(std::string_view s);
// Shortest text that reads back as the same double; inf and -inf for the infinities.
std::string scoreText(double d);
