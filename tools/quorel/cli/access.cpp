#include "cli/access.h"

#include "escape.h"

namespace {

std::string word(const AccessWords& w, std::string_view suffix) {
    std::string s(w.prefix);
    s += suffix;
    return s;
}

}  // namespace

std::vector<std::string_view> authCommand(const PeerAccess& a) {
    if (a.user.empty()) return {"AUTH", a.password};
    return {"AUTH", a.user, a.password};
}

Error checkAccess(const PeerAccess& a, const AccessWords& w) {
    const TlsOptions& t = a.tls;
    if (!t.enabled) {
        for (auto [value, suffix] : {std::pair{&t.cacert, "-cacert"}, std::pair{&t.cert, "-cert"},
                                     std::pair{&t.key, "-key"}, std::pair{&t.sni, "-sni"}}) {
            if (!value->empty()) {
                return Error{"option " + word(w, suffix) + " needs " + word(w, "-tls") +
                             ": without it the connection would be plain text"};
            }
        }
    }
    if (t.cert.empty() != t.key.empty()) {
        const char* given = t.cert.empty() ? "-key" : "-cert";
        const char* missing = t.cert.empty() ? "-cert" : "-key";
        return Error{"option " + word(w, given) + " needs " + word(w, missing) +
                     ": a client certificate goes with its private key"};
    }
    if (!a.user.empty() && a.password.empty()) {
        return Error{"option " + word(w, "-user") + " needs " + std::string(w.passwordOption) +
                     ": the user logs in with AUTH <user> <password>"};
    }
    return {};
}

std::string describeAccess(const PeerAccess& a) {
    std::string s;
    if (!a.tls.enabled) {
        s = "in plain text";
    } else {
        s = "over TLS (";
        s += a.tls.cacert.empty() ? "the system's CAs" : "CA file " + printable(a.tls.cacert);
        if (!a.tls.cert.empty()) s += ", client certificate " + printable(a.tls.cert);
        if (!a.tls.sni.empty()) s += ", server name " + printable(a.tls.sni);
        s += ")";
    }
    if (!a.user.empty()) s += ", as user " + printable(a.user);
    return s;
}
