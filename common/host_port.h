#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "result.h"

struct HostPort {
    std::string host;
    uint16_t port = 0;
};

// "host:port", split at the last colon so that an IPv6 address written without brackets (as
// the cluster's node table has it, "::1:6379") works, or "[v6]:port" with the brackets
// dropped. An empty host means this machine (127.0.0.1); the port is a decimal 0..65535.
// Errors name the address and the reason.
Result<HostPort> splitHostPort(std::string_view addr);
