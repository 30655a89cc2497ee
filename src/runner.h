#pragma once

#include <string>

#include "context.h"

// Runs command under /bin/bash -c, copies its standard error into logfile line by line and
// gives the shard's slot back at the first line holding the tool's done marker. Returns when the
// stream ends or the runner gives up; always false. A log file that cannot be opened or created
// starts no process.
bool execCommand(Context& ctx, const std::string& command, const std::string& fromAddr,
                 const std::string& logfile, bool& slotReleased);
