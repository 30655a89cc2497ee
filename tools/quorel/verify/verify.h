#pragma once

#include <string>
#include <vector>

#include "cli/options.h"
#include "result.h"
#include "verify/diff_report.h"

// Reads every key of the source (of every master, with --cluster) that passes the filters
// and compares it with the target: presence, type, value by content, expiry; then, unless
// --ignore-extra, every key of the target within the source's reach that the source lacks.
// Keys found different are read again after a pause, for the configured rounds; only those
// still different in the last round are in the result. The tool's own keys of the sources
// (their checkpoints by the names the copies give them, which ownSources may add to) and
// temporary keys are passed over; on the target, so is another source's checkpoint that holds
// what the tool writes. Reads only: SCAN, DUMP, PTTL, EXISTS, HGETALL, INFO, CLUSTER SLOTS
// and CLUSTER NODES. An error means a server could not be reached, refused a read, or dropped
// its connection.
[[nodiscard]] Result<VerifyResult> runVerify(const SyncOptions& o,
                                             std::vector<std::string> ownSources = {});

// `quorel verify` with the words after "verify": logs progress and the report on standard
// error, writes --json, and gives the exit status: 0 when nothing differs, 1 when something
// does, 2 for a usage error or a server that cannot be read.
int runVerifyCommand(const std::vector<std::string>& args);
