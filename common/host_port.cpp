/*
 * Splits an address into host and port, leaving the check of the port's digits and range to
 * parseUint16.
 */
#include "host_port.h"

#include "numbers.h"

Result<HostPort> splitHostPort(std::string_view addr) {
    auto fail = [&](std::string_view why) {
        std::string msg = "address ";
        msg.append(addr).append(": ").append(why);
        return Result<HostPort>{{}, Error{std::move(msg)}};
    };
    std::string_view host, port;
    if (!addr.empty() && addr.front() == '[') {
        // For "[::1]:7000" the bracket closes at 4, so the host is the 3 characters from 1 and the
        // port starts at 6. With "[::1]:" the port is empty and parseUint16 rejects it.
        size_t close = addr.find(']');
        if (close == std::string_view::npos) return fail("missing ']' in address");
        if (close + 1 == addr.size() || addr[close + 1] != ':') {
            return fail("missing port in address");
        }
        host = addr.substr(1, close - 1);
        port = addr.substr(close + 2);
    } else {
        size_t colon = addr.rfind(':');
        if (colon == std::string_view::npos) return fail("missing port in address");
        host = addr.substr(0, colon);
        port = addr.substr(colon + 1);
    }
    auto p = parseUint16(port);
    if (!p.ok()) return fail("invalid port");
    return {{host.empty() ? std::string("127.0.0.1") : std::string(host), p.value}, {}};
}
