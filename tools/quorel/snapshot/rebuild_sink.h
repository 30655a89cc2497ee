#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "snapshot/value_sink.h"

// Rebuilds one value on the target as ordinary commands, for a value RESTORE cannot carry
// (larger than the target takes in one argument) or would block the target on for long. The
// value is built under a temporary key in the key's hash slot and renamed into place at the
// end, so no reader sees half of it; each command holds a bounded batch of elements, so the
// target never blocks for long and we hold one batch, not the value. A long string, and a list
// element stored on its own, is one argument: where the output can write an argument as it
// arrives, it goes as one SET (or RPUSH) whose argument the target takes in as it reads it and
// then stores as it is, without a copy; else the string is made at its full length by one
// SETRANGE (the target zeroes it in one go), then filled piece by piece.
//
// What commands cannot rebuild: a consumer's seen and active times (claiming an entry sets
// them to now) and pending entries whose message was deleted from the stream (XCLAIM skips
// them).
class RebuildSink : public ValueSink {
  public:
    using Emit = std::function<Error(std::span<const std::string_view> argv)>;
    // A command whose last argument, `length` bytes in all, follows in pieces.
    struct LongArgument {
        std::function<Error(std::span<const std::string_view> head, uint64_t length)> begin;
        std::function<Error(std::string_view piece)> piece;
    };
    struct Options {
        bool replace = false;          // RENAME over an existing key, else RENAMENX
        bool fieldExpiry = false;      // the target has HPEXPIREAT
        int64_t expireMs = -1;         // the key's absolute expiry, -1 for none
        size_t batchElements = 512;    // elements per command at most
        size_t batchBytes = 1 << 20;   // and bytes, one element beyond it at most
        int64_t nowMs = 0;             // hash fields that expired before it are left out
        uint64_t maxStringBytes = 0;   // a longer string cannot exist on the target; 0: no limit
        uint64_t maxLongArgument = 0;  // the longest argument the target reads; 0: no limit
    };

    // Without a LongArgument writer every command goes whole through emit.
    RebuildSink(std::string key, Options opts, Emit emit, std::optional<LongArgument> longArg = {});

    // A name in the same hash slot as key, under the tool's reserved prefix.
    static std::string temporaryKey(std::string_view key);

    Error begin(ValueKind kind, uint8_t rdbType) override;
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

    uint64_t commands() const { return commands_; }
    uint64_t fieldTtlsDropped() const { return fieldTtlsDropped_; }
    uint64_t fieldsExpired() const { return fieldsExpired_; }
    // The length of a string left unbuilt for passing maxStringBytes, else 0.
    uint64_t stringTooLong() const { return tooLong_; }

  private:
    Error send(std::vector<std::string>& args);
    Error add(std::string_view command, std::initializer_list<std::string_view> parts);
    Error flush();
    // True when the piece goes as part of one long argument.
    bool streams(const Piece& p) const;
    Error streamPiece(std::string_view command, const Piece& p);

    std::string key_;
    std::string tmp_;
    Options opts_;
    Emit emit_;
    std::optional<LongArgument> longArg_;
    std::string batchCommand_;
    std::vector<std::string> batch_;  // the batch's arguments after command and key
    size_t batchItems_ = 0;
    size_t batchBytes_ = 0;
    std::vector<std::pair<std::string, int64_t>> batchTtls_;  // fields of the batch with expiry
    std::string element_;                                     // a list element arriving in pieces
    ValueKind kind_ = ValueKind::String;
    uint64_t added_ = 0;  // elements sent so far
    bool streamHasEntries_ = false;
    std::string group_;
    std::map<StreamId, StreamPending> groupPending_;
    std::string consumer_;
    uint64_t commands_ = 0;
    uint64_t fieldTtlsDropped_ = 0;
    uint64_t fieldsExpired_ = 0;
    uint64_t tooLong_ = 0;
};
