#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keys/own_keys.h"
#include "result.h"

// Where the target stands in the source's stream, as the tool records it on the target in
// the same transaction as the commands it applies: after a restart of either, the source is
// asked to continue right there, so nothing is applied twice and nothing is lost.
struct Checkpoint {
    // A full copy was begun and not finished: the target holds an unknown part of a snapshot.
    bool snapshot = false;
    std::string replId;  // 40 hex digits
    int64_t offset = 0;  // the stream's offset of the last byte the target holds
    int64_t db = 0;      // the source database the stream had selected there
};

// "<replid> <offset> <db>" or "snapshot".
std::string formatCheckpoint(const Checkpoint& c);
// The strict reverse of formatCheckpoint; anything else is an error naming what is wrong.
Result<Checkpoint> parseCheckpoint(std::string_view value);

// What the slot checkpoints an earlier run left on a cluster target (one per slot, nullopt
// where a slot has none) tell a new run to do.
struct ClusterResume {
    enum class Kind {
        Fresh,      // no slot has one: an ordinary full copy
        CopyAgain,  // the target holds an unknown part of a copy: a full copy with REPLACE
        Continue,   // the source is asked to go on from the lowest slot's position
    };
    Kind kind = Kind::Fresh;
    Checkpoint at;                 // Continue: the lowest position, with the database there
    std::vector<int64_t> applied;  // Continue: per slot, the offset the slot holds
    std::string why;               // CopyAgain: the reason, for the log
};
ClusterResume planClusterResume(const std::vector<std::optional<Checkpoint>>& slots);

// When the tool's open transaction on the target is to be ended: it joins source
// transactions whole, and otherwise ends at its size bounds or when the source has nothing
// more to read right now.
class BatchBounds {
  public:
    static constexpr size_t kMaxCommands = 256;
    static constexpr size_t kMaxBytes = 1 << 20;

    void add(size_t bytes) {
        ++commands_;
        bytes_ += bytes;
    }
    bool empty() const { return commands_ == 0; }
    bool due(bool sourceIdle, bool inSourceTransaction) const {
        if (empty() || inSourceTransaction) return false;
        return sourceIdle || commands_ >= kMaxCommands || bytes_ >= kMaxBytes;
    }
    void reset() { commands_ = bytes_ = 0; }

  private:
    size_t commands_ = 0;
    size_t bytes_ = 0;
};

// The name of the tool's copying connection to the target for source (CLIENT SETNAME).
std::string copyClientName(std::string_view source);
// The ids of the clients named name in a CLIENT LIST text.
std::vector<std::string> clientsNamed(std::string_view clientList, std::string_view name);

class RespConn;
// Ends every copying connection for source on conn's server, so that no transaction one of
// them sent can still take effect after a checkpoint is read.
void endCopyingClients(RespConn& conn, std::string_view source);

// The checkpoint for source on a standalone target; nullopt when there is none (a GET that
// answers no string finds none). Every copying connection of an earlier one is ended first,
// so that no transaction it sent can still take effect after the checkpoint is read.
Result<std::optional<Checkpoint>> readCheckpoint(const std::string& target, const std::string& auth,
                                                 std::string_view source);
