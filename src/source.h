#pragma once

#include <string>

#include "context.h"
#include "node.h"
#include "result.h"

// Seed mode: asks sourceAddr for CLUSTER NODES and lists masters or first slaves. Every
// failure is an error that ends the run; what led up to it has been logged.
Result<ShardList> getSourceAddrListByOne(const std::string& sourceAddr, const std::string& password,
                                         const std::string& syncRole);
// List mode: one shard per comma-separated item, unchanged.
ShardList getSourceAddrListByFromList(const std::string& fromList);
// The replacement address for from, or from itself; logs the change when printLog is set.
std::string mappingAddr(const Context& ctx, const std::string& from, bool printLog);

// One CLUSTER NODES request to addr (AUTH first when password is non-empty); the reply text
// or the error's text.
Result<std::string> fetchClusterNodes(const std::string& addr, const std::string& password);
