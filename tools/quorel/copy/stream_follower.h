#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "commands/command_rewrite.h"
#include "commands/target_commands.h"
#include "copy/write_gate.h"
#include "keys/key_filter.h"
#include "result.h"
#include "snapshot/payload_compat.h"
#include "status/stats.h"
#include "target/target_writer.h"
#include "wire/command_args.h"
#include "wire/netio.h"

// A key's value as the source holds it now, read on a connection of its own, and the source's
// offset at that moment: the value holds every command of the stream up to there.
struct SourceValue {
    bool exists = false;
    std::string payload;  // DUMP's
    int64_t pttl = -1;
    int64_t offset = -1;
};

// What the follower reads: the source's command stream, a way to answer the source's
// REPLCONF GETACK with an offset, the source's name for messages, what to do once the copy
// moves again (its first command arrived), and a way to read one key's value from the source
// (for a key a command brings into the databases copied from one that is not), and where a
// divergence the target cannot be given is recorded for the operator.
struct StreamInput {
    BufferedReader& reader;
    std::function<Error(int64_t offset)> ack;
    std::string source;
    std::function<void()> moving;
    std::function<Result<SourceValue>(int64_t db, const std::string& key)> fetch = nullptr;
    std::function<void(const std::string& why)> diverged = nullptr;
};

// The command stream part of a copy: each command read from the source, classified, filtered,
// mapped to its database, fitted to the commands the target runs and handed to the target in
// order, with where it lies in the stream. A command the target lacks never reaches it: it
// goes as the commands it was rewritten into, or is counted and named, alone.
class StreamFollower {
  public:
    StreamFollower(TargetWriter& target, PayloadAdapter& adapter, const KeyFilter& filter,
                   Stats& stats, TargetCommands commands = {})
        : target_(target),
          adapter_(adapter),
          filter_(filter),
          stats_(stats),
          commands_(std::move(commands)) {}

    // The stream begins anew (a snapshot, a target reconnected): no source transaction is
    // open, and the source database is sourceDb where one is given.
    void restart(std::optional<int64_t> sourceDb) {
        if (sourceDb) sourceDb_ = *sourceDb;
        inMulti_ = false;
    }
    // The replication history positions are recorded in; empty while they cannot be.
    void setHistory(std::string replId) { replId_ = std::move(replId); }
    // Asked before each data command of a cluster source; none for any other source.
    void setGate(WriteGate* gate) { gate_ = gate; }

    // Applies the command stream, whose first byte follows offset base, until it ends or the
    // target fails; returns why it stopped.
    [[nodiscard]] Error follow(const StreamInput& in, int64_t base);

  private:
    [[nodiscard]] Error apply(const StreamInput& in, CommandArgs& argv);
    [[nodiscard]] Error selectSource(const CommandArgs& argv);
    [[nodiscard]] Error applyData(const StreamInput& in, CommandArgs& argv);
    [[nodiscard]] Error applyRewritten(const CommandArgs& argv, CommandRewrite& r, int64_t db);
    void notFitted(const CommandArgs& argv, const CommandRewrite& r);
    void sayOnce(std::string_view command, const std::string& how);
    [[nodiscard]] Error applyDbCommand(const StreamInput& in, CommandArgs& argv);
    [[nodiscard]] Error fetchInto(const StreamInput& in, int64_t fromDb, const std::string& key,
                                  int64_t db);
    // True when argv is a command on the fetched key that the fetched value already holds.
    bool heldByFetch(const StreamInput& in, const CommandArgs& argv);
    // Counted, said in one line and handed to the input's diverged.
    void diverged(const StreamInput& in, const std::string& why);
    bool keysPass(CommandArgs& argv);
    bool adaptStreamPayload(CommandArgs& argv);
    void admit(const CommandArgs& argv, bool movedIn);
    StreamPlace place() const { return {replId_, cmdStart_, cmdEnd_, sourceDb_}; }

    TargetWriter& target_;
    PayloadAdapter& adapter_;
    const KeyFilter& filter_;
    Stats& stats_;
    TargetCommands commands_;
    WriteGate* gate_ = nullptr;
    std::set<std::string> said_;  // the rewrites and refusals said once
    std::string replId_;
    int64_t sourceDb_ = 0;
    bool inMulti_ = false;  // inside a source transaction
    // Where in the stream the command being applied begins and ends.
    int64_t cmdStart_ = -1;
    int64_t cmdEnd_ = -1;
    // Keys read from the source, each at offset `until`: the stream's commands on one up to
    // there are in its value already.
    struct Fetched {
        int64_t db = -1;
        std::string key;
        int64_t until = -1;
    };
    std::vector<Fetched> fetched_;
};
