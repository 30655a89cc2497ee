#include "host_port.h"

#include <gtest/gtest.h>

#include <string>

// One rule for the manager's seed request and the tool's connections.
TEST(HostPort, Table) {
    struct Case {
        std::string addr;
        std::string host;
        uint16_t port;
        std::string err;  // "" = success
    } cases[] = {
        {"10.0.0.1:7000", "10.0.0.1", 7000, ""},
        {"redis.example:6379", "redis.example", 6379, ""},
        {"::1:6379", "::1", 6379, ""},  // as the node table writes an IPv6 address
        {"fe80::1:2:7001", "fe80::1:2", 7001, ""},
        {"[::1]:6379", "::1", 6379, ""},
        {"[fe80::1%eth0]:7001", "fe80::1%eth0", 7001, ""},
        {":7000", "127.0.0.1", 7000, ""},
        {"[]:7000", "127.0.0.1", 7000, ""},
        {"h:0", "h", 0, ""},
        {"h:65535", "h", 65535, ""},
        {"h:007", "h", 7, ""},
        {"host:", "", 0, "address host:: invalid port"},
        {"host", "", 0, "address host: missing port in address"},
        {"", "", 0, "address : missing port in address"},
        {"[::1]6379", "", 0, "address [::1]6379: missing port in address"},
        {"[::1]", "", 0, "address [::1]: missing port in address"},
        {"[::1:6379", "", 0, "address [::1:6379: missing ']' in address"},
        {"[::1]:", "", 0, "address [::1]:: invalid port"},
        {"h:65536", "", 0, "address h:65536: invalid port"},
        {"h:99999999999999999999", "", 0, "address h:99999999999999999999: invalid port"},
        {"h:-1", "", 0, "address h:-1: invalid port"},
        {"h:+1", "", 0, "address h:+1: invalid port"},
        {"h:redis", "", 0, "address h:redis: invalid port"},
        {"h: 1", "", 0, "address h: 1: invalid port"},
    };
    for (const auto& c : cases) {
        auto r = splitHostPort(c.addr);
        EXPECT_EQ(r.err.msg, c.err) << c.addr;
        // Host and port are compared on accepted rows only. The values in the error rows are
        // fillers and fix nothing about what a failed split leaves behind.
        if (c.err.empty()) {
            EXPECT_EQ(r.value.host, c.host) << c.addr;
            EXPECT_EQ(r.value.port, c.port) << c.addr;
        }
    }
}
