#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "result.h"

// How one side (the source or the target) is reached besides its address: in plain text or
// over TLS, and the login. Every connection to that side, whichever node of it, takes the
// same one.
struct TlsOptions {
    bool enabled = false;
    std::string cacert;  // the CAs the server's certificate must chain to; empty: the system's
    std::string cert;    // a client certificate, for a server that asks for one
    std::string key;     // its private key
    std::string sni;     // the name the certificate must hold; empty: the address's host
};

struct PeerAccess {
    TlsOptions tls;
    std::string user;      // AUTH <user> <password>; empty: AUTH <password>
    std::string password;  // empty: no AUTH
};

// The words that set one side's access: "--from" or "--target", and the option that holds
// its password ("--password", "--auth"), for error texts.
struct AccessWords {
    std::string_view prefix;
    std::string_view passwordOption;
};
inline constexpr AccessWords kSourceWords{"--from", "--password"};
inline constexpr AccessWords kTargetWords{"--target", "--auth"};

// What a role ("source", "target") names its options with.
constexpr AccessWords accessWords(std::string_view role) {
    return role == "source" ? kSourceWords : kTargetWords;
}

// The AUTH command for a: "AUTH <user> <password>" or "AUTH <password>"; views into a.
std::vector<std::string_view> authCommand(const PeerAccess& a);

// A usage error for options that make no sense together (a CA file without TLS, a
// certificate without its key, a user without a password); a TLS option never silently
// leaves the connection in plain text.
[[nodiscard]] Error checkAccess(const PeerAccess& a, const AccessWords& words);

// "over TLS (CA file /x, client certificate /y), as user u", or "in plain text"; no secret.
std::string describeAccess(const PeerAccess& a);
