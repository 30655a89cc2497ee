#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"
#include "snapshot/rebuild_sink.h"
#include "source/replica.h"
#include "target/checkpoint.h"
#include "target/connection.h"
#include "wire/command_args.h"

// Where a command of the source's stream (or a whole source transaction) lies in it.
struct StreamPlace {
    // The source's replication history; empty while no position can be recorded, so no
    // checkpoint is written.
    std::string replId;
    int64_t start = -1;  // the offset of the byte before it
    int64_t end = -1;    // the offset of its last byte
    int64_t sourceDb = 0;
};

// What an earlier run of the same source left on the target, and so how this one begins.
struct ResumePoint {
    enum class Kind {
        Fresh,      // nothing of that run: an ordinary full copy
        CopyAgain,  // an unknown part of a copy: a full copy with REPLACE
        Continue,   // the source is asked to go on from at
    };
    Kind kind = Kind::Fresh;
    Checkpoint at;  // Continue: where, with the source database selected there
};

// One snapshot key's command on its way: how its answer is counted, and the payload kept
// should the target refuse it as unknown.
struct KeyCommand {
    const std::string& key;
    int64_t db = 0;  // the target database
    std::string_view encoded;
    Pending::Kind kind = Pending::Kind::Restore;
    std::shared_ptr<HeldPayload> held = nullptr;
};

// The target as the copy writes into it: a standalone server or a cluster, each placing,
// batching and checkpointing in its own way.
class TargetWriter {
  public:
    virtual ~TargetWriter() = default;

    // How the copy begins, from what the target holds of an earlier run (read when it was
    // opened, before anything was written).
    virtual ResumePoint resumePoint() const = 0;
    // False when what comes from source database sourceDb, landing in targetDb, has no place
    // on the target (said once per database).
    virtual bool takes(int64_t sourceDb, int64_t targetDb) = 0;

    // The snapshot: marked as begun before its first key, so that a new run knows the target
    // holds part of one; its keys, function libraries and rebuilt values; its end, once every
    // key is answered, records the stream's start.
    [[nodiscard]] virtual Error beginSnapshot() = 0;
    [[nodiscard]] virtual Error loadFunction(const std::string& code) = 0;
    [[nodiscard]] virtual Error sendKey(const KeyCommand& c) = 0;
    // A writer for a command whose last argument arrives in pieces, where the target can take
    // one; key must outlive it.
    virtual std::optional<RebuildSink::LongArgument> longArguments(const std::string& key,
                                                                   int64_t db) = 0;
    [[nodiscard]] virtual Error endSnapshot(const StreamStart& start) = 0;
    // Held payloads not answered yet, and those the target refused as unknown.
    virtual size_t heldBytes() const = 0;
    virtual std::vector<std::shared_ptr<HeldPayload>> takeRefused() = 0;

    // The command stream: each data command into database targetDb, source transactions whole
    // where the target can run them so, and after every command where the stream stands
    // (sourceIdle: nothing more to read right now).
    [[nodiscard]] virtual Error apply(const CommandArgs& argv, int64_t targetDb,
                                      const StreamPlace& at) = 0;
    virtual void beginTransaction(const StreamPlace& at) = 0;
    [[nodiscard]] virtual Error endTransaction(const StreamPlace& at) = 0;
    [[nodiscard]] virtual Error advanced(const StreamPlace& at, bool sourceIdle) = 0;
    // The source's keep-alive: a quiet stream's moment to finish what waits.
    [[nodiscard]] virtual Error keepAlive() = 0;
    // A new snapshot follows: whatever open transaction or batch it replaces is dropped.
    [[nodiscard]] virtual Error dropOpen() = 0;

    [[nodiscard]] virtual Error flush() = 0;
    [[nodiscard]] virtual Error drain() = 0;
    // The source has nothing more for now: what waits goes out, and while hurried the writer
    // also makes sure heldThrough() reaches where the stream stands.
    [[nodiscard]] virtual Error idle() { return flush(); }

    // How far the target holds the stream for good, so that a resume sends none of it again;
    // -1 while unknown. Safe to read from any thread.
    virtual int64_t heldThrough() const { return -1; }
    // While on (from any thread), heldThrough() keeps close behind the stream: the copy of
    // another shard waits for it.
    virtual void hurry(bool) {}

    // Why the target can take nothing more, once that happened; none for a writer that rides
    // out its losses itself. A lost connection (its kind says so) can be connected again; wake
    // runs when the failure happens, to stop a read of the source.
    [[nodiscard]] virtual Error failure() = 0;
    virtual void onLost(std::function<void()> wake) = 0;
    // Connects again after a lost connection, trying for retryForMs, and reads where the target
    // stands.
    [[nodiscard]] virtual Result<ResumePoint> reconnect(const Error& why, int64_t retryForMs) = 0;
};
