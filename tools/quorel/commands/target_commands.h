#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "resp.h"
#include "result.h"
#include "wire/command_args.h"

// The commands a target runs, known before anything is sent, so that a command of the stream
// the target lacks never reaches it (inside a transaction, one it refuses while queueing would
// abort all the others): from its COMMAND answer, or where it keeps that from us, from its
// engine and release. Knowing nothing, every command is taken to run.
class TargetCommands {
  public:
    TargetCommands() = default;
    // From a COMMAND answer (each entry: name, arity, ..., and from 7.0 on its subcommands in
    // the tenth place); an error for an answer that lists no command.
    static Result<TargetCommands> fromCommandReply(const Reply& r);
    // From the engine ("redis", "valkey") and release alone: of the commands a newer source's
    // stream carries, those that came with a later release are taken to be missing.
    static TargetCommands fromRelease(std::string_view engine, std::string_view release);

    // True once the target's own list was read.
    bool listed() const { return listed_; }
    // True when the target runs the command (by name, any letter case).
    bool has(std::string_view name) const;
    // True when the target runs the command with argv's arguments: known by name (and by its
    // subcommand where the target lists subcommands for it), with an argument count its arity
    // allows.
    bool takes(const CommandArgs& argv) const;
    // Hash field expiry (Redis 7.4 on, Valkey 9 on).
    bool hasFieldExpiry() const { return has("hpexpireat"); }
    // SET's IFEQ condition (Valkey 8.1 on); COMMAND does not list options, so the release tells.
    bool setIfeq() const { return setIfeq_; }
    void setSetIfeq(bool on) { setIfeq_ = on; }
    size_t size() const { return arity_.size(); }

  private:
    bool listed_ = false;
    std::unordered_map<std::string, int> arity_;  // "name" and "name|sub", lower case
    std::unordered_set<std::string> containers_;  // names listed with subcommands
    std::unordered_set<std::string> missing_;     // from a release: the ones it lacks
    bool setIfeq_ = true;
};

// The name in lower case, as the command lists keep them.
std::string lowerName(std::string_view s);
