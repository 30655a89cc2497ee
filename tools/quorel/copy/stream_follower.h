#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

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

// What the follower reads: the source's command stream, a way to answer the source's
// REPLCONF GETACK with an offset, the source's name for messages, and what to do once the copy
// moves again (its first command arrived).
struct StreamInput {
    BufferedReader& reader;
    std::function<Error(int64_t offset)> ack;
    std::string source;
    std::function<void()> moving;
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
    [[nodiscard]] Error applyData(CommandArgs& argv);
    [[nodiscard]] Error applyRewritten(const CommandArgs& argv, CommandRewrite& r, int64_t db);
    void notFitted(const CommandArgs& argv, const CommandRewrite& r);
    void sayOnce(std::string_view command, const std::string& how);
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
};
