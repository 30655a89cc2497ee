#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "keys/key_filter.h"
#include "wire/command_args.h"

// What a command of the source's replication stream means to a copier.
enum class StreamCmd {
    Select,    // switches the source database
    Ping,      // keep-alive; counted, never applied
    Getack,    // REPLCONF GETACK: asks for our offset
    Replconf,  // other replication-internal traffic
    Multi,
    Exec,
    Flush,  // FLUSHALL / FLUSHDB: the target may hold other shards' keys
    Data,   // anything to apply to the target
};

StreamCmd classifyCommand(const CommandArgs& argv);

// Indexes into argv of the key names of a propagated command (fewer than 2^32 arguments).
std::vector<uint32_t> keyPositions(const CommandArgs& argv);

enum class FilterOutcome {
    Forward,  // every key passes, or the command has none
    Drop,     // no key passes
    Trimmed,  // refused keys were taken out of a command whose keys are independent
    Mixed,    // some keys pass, the command cannot be split; it is forwarded whole
};

// Applies the key filter to a data command, trimming argv where that is sound.
FilterOutcome filterCommand(CommandArgs& argv, const KeyFilter& f);

// RESTORE-ASKING: a key a slot move brings from another master of the source.
bool isMoveArrival(const CommandArgs& argv);
// It as RESTORE with REPLACE.
CommandArgs arrivalAsRestore(const CommandArgs& argv);
