#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "commands/target_commands.h"
#include "wire/command_args.h"

// What becomes of one command of the source's stream on a given target.
enum class RewriteKind {
    Unchanged,    // the target runs it as it is
    Rewritten,    // sent as the commands given, in order and as one unit, to the same effect
    Skipped,      // not sent: it has no effect the target can hold (an expiry of hash fields
                  // on a target that has none, or the removal of one)
    Unsupported,  // the target lacks it and it cannot be rewritten: not sent
};

struct CommandRewrite {
    RewriteKind kind = RewriteKind::Unchanged;
    std::vector<CommandArgs> commands;  // Rewritten: what goes instead
    uint64_t fieldTtlsDropped = 0;      // hash field expiries the target cannot hold
    std::string how;                    // what it became or why not, for the log
};

// Fits a command of the stream to the target's commands, deciding from what the target runs
// (nowMs turns the relative expiries of a hand-written command into times; a source writes
// absolute ones). HSETEX becomes HSET, followed where the target has field expiry by
// HPEXPIREAT for its time, or for KEEPTTL by a script that keeps each field's expiry; without
// field expiry the time is dropped and counted. MSETEX becomes MSET, or one SET per key with
// its expiry. HGETDEL (Valkey sends it as it came) becomes HDEL. A field expiry command where the
// target has none is Skipped, its fields counted; SET's IFEQ condition, which held on the source
// since the command came, is left out where the target lacks it. Any other command the target
// lacks, or would refuse for its number of arguments, is Unsupported. A command's conditions (FNX,
// XX...) held on the source, whose data the target has, so a rewrite leaves them out.
CommandRewrite rewriteForTarget(const CommandArgs& argv, const TargetCommands& target,
                                int64_t nowMs);
