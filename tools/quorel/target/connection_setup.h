#pragma once

// What a target connection asks before its replies are read by a thread of their own, and the
// bounds of the tool's short connections to the target.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/access.h"
#include "resp.h"
#include "result.h"
#include "wire/resp_conn.h"
#include "wire/stream.h"

// For a connection of its own to the target: no wait on it longer than --target-timeout
// (timeoutSec), nor than ioCapSec.
RespConn::Options targetCallOptions(const PeerAccess& auth, int timeoutSec, int ioCapSec = 10);

// One command written on s and its answer read, within the stream's time-outs; an error the
// server answers is an answer. Errors name the target at addr.
Result<Reply> setupCall(Stream& s, const std::string& addr,
                        const std::vector<std::string_view>& args);

// How many databases the target has: CONFIG GET databases or, where CONFIG is refused, the
// lowest index SELECT refuses, found by halving; the connection is left in database 0.
Result<int64_t> countDatabases(Stream& s, const std::string& addr);
