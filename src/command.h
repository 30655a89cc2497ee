#pragma once

#include <string>
#include <string_view>

#include "cli.h"
#include "context.h"
#include "node.h"

// What one shard's tool needs: the command line, the shard's source address and log path.
struct CmdParam {
    std::string syncOneCmdStr;
    std::string fromAddr;
    std::string logfile;
};

// Shown in the log in place of every password value, whatever its length.
inline constexpr std::string_view kPasswordMask = "******";

// Shell form of a value: unchanged when made only of safe characters, else single-quoted.
std::string shellQuote(std::string_view value);

// Builds the shard's command line, takes the next HTTP port and logs what changed.
CmdParam constructCmdParam(const ParamMap& paramMaps, const Node& addr, Context& ctx);
