#pragma once

#include <string>
#include <vector>

#include "cli/options.h"
#include "result.h"
#include "verify/diff_report.h"

// Reads every key of the source (of every master, with --cluster) that passes the filters
// and compares it with the target: presence, type, value by content, expiry. Keys found
// different are read again after a pause, for the configured rounds; only those still
// different in the last round are in the result. Reads only: SCAN, DUMP, PTTL, INFO and
// CLUSTER SLOTS. An error means a server could not be reached, refused a read, or dropped
// its connection.
[[nodiscard]] Result<VerifyResult> runVerify(const SyncOptions& o);

// `quorel verify` with the words after "verify": logs progress and the report on standard
// error, writes --json, and gives the exit status: 0 when nothing differs, 1 when something
// does, 2 for a usage error or a server that cannot be read.
int runVerifyCommand(const std::vector<std::string>& args);
