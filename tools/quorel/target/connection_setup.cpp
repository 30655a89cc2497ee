// How a target connection is opened: TCP or TLS, AUTH, the checks and questions asked before
// the reply thread takes over, each within --target-timeout.

#include "target/connection_setup.h"

#include <algorithm>
#include <cstdint>

#include "escape.h"
#include "numbers.h"
#include "target/connection.h"

// The connect limit is in milliseconds and the read and write limit in seconds. With ioCapSec at
// 10, a timeoutSec of 60 gives 5000 ms and 10 s, while a timeoutSec of 3 gives 3000 ms and 3 s.
RespConn::Options targetCallOptions(const PeerAccess& auth, int timeoutSec, int ioCapSec) {
    return {auth, std::min(5000, timeoutSec * 1000), std::min(timeoutSec, ioCapSec)};
}

// Use it with one command outstanding at a time: buf lives only for this call, so bytes that
// arrive behind the first reply are dropped with it.
Result<Reply> setupCall(Stream& s, const std::string& addr,
                        const std::vector<std::string_view>& args) {
    if (auto err = s.writeAll(encodeCommand(args))) {
        return {{}, Error{"write target " + addr + ": " + err.msg, ErrorKind::Io}};
    }
    std::string buf;
    char tmp[4096];
    for (;;) {
        Reply r;
        // A count of 0 means the reply is still incomplete; the loop then reads more and parses
        // buf again from its start.
        auto used = parseReply(buf, r);
        if (!used.ok())
            return {{}, Error{"target " + addr + ": " + used.err.msg, ErrorKind::Protocol}};
        if (used.value > 0) return {std::move(r), {}};
        auto n = s.readSome(tmp, sizeof tmp);
        if (!n.ok() && n.err.kind == ErrorKind::Timeout) {
            return {{}, Error{"target " + addr + ": no reply in time", ErrorKind::Timeout}};
        }
        // A Closed error passes through here, so that it and a read of 0 bytes end in the same
        // message below.
        if (!n.ok() && n.err.kind != ErrorKind::Closed)
            return {{}, n.err.within("read target " + addr)};
        if (!n.ok() || n.value == 0) {
            std::string why = n.ok() ? "" : " (" + n.err.msg + ")";
            return {{},
                    Error{"target " + addr + " closed the connection" + why + s.silenceHint(),
                          ErrorKind::Closed}};
        }
        buf.append(tmp, n.value);
    }
}

namespace {

// True when the target accepts SELECT db; any refusal means it has no such database.
Result<bool> selects(Stream& s, const std::string& addr, int64_t db) {
    // A refusal gives false with no error, while a failed exchange sets the error, and the bool
    // then means nothing.
    auto r = setupCall(s, addr, {"SELECT", std::to_string(db)});
    return {r.ok() && !r.value.isError(), r.err};
}

}  // namespace

Result<int64_t> countDatabases(Stream& s, const std::string& addr) {
    auto r = setupCall(s, addr, {"CONFIG", "GET", "databases"});
    if (!r.ok()) return {0, r.err};
    if (r.value.type == Reply::Type::Array && r.value.elements.size() == 2) {
        // An answer that is not a number from 1 to INT32_MAX falls through to the search, as a
        // refused CONFIG does.
        auto n = parseInt(r.value.elements[1].str, 1, INT32_MAX);
        if (n.ok()) return n;
    }
    // The loop narrows the gap until lacks is has + 1, in at most 31 SELECTs. With 16 databases it
    // ends at has 16 and lacks 17: SELECT 15 worked and SELECT 16 did not. The type is 64 bits
    // wide because the first upper bound is one past INT32_MAX.
    int64_t has = 1, lacks = int64_t{INT32_MAX} + 1;  // counts: SELECT has-1 works, lacks-1 not
    while (lacks - has > 1) {
        int64_t mid = has + (lacks - has) / 2;
        auto ok = selects(s, addr, mid - 1);
        if (!ok.ok()) return {0, ok.err};
        (ok.value ? has : lacks) = mid;
    }
    // The last SELECT that worked left the connection in the highest database, and what is sent
    // next counts on database 0.
    auto back = selects(s, addr, 0);
    if (!back.ok()) return {0, back.err};
    return {has, {}};
}

Result<std::unique_ptr<TargetConn>> TargetConn::connect(
    const std::string& addr, const PeerAccess& auth, Stats& stats, int timeoutSec,
    const std::string& clientName, const std::function<Error(const SyncCall&)>& setup) {
    const RespConn::Options bounds = targetCallOptions(auth, timeoutSec);
    auto conn = Stream::connect(addr, auth.tls, "target", bounds.connectTimeoutMs);
    if (!conn.ok()) return {nullptr, Error{"target: " + conn.err.msg, conn.err.kind}};
    Stream& s = conn.value;
    if (auto err = s.setTimeouts(bounds.ioTimeoutSec, bounds.ioTimeoutSec))
        return {nullptr, err.within("target " + addr)};
    if (!auth.password.empty()) {
        auto r = setupCall(s, addr, authCommand(auth));
        if (!r.ok()) return {nullptr, r.err};
        if (r.value.isError()) {
            return {nullptr, Error{"target " + addr + ": AUTH refused: " + printable(r.value.str),
                                   ErrorKind::Refused}};
        }
    }
    // Sent after AUTH, so that a server that still wants a password shows it here, by an error,
    // before anything else is asked.
    auto r = setupCall(s, addr, {"PING"});
    if (!r.ok()) return {nullptr, r.err};
    if (r.value.isError()) {
        return {nullptr, Error{"target " + addr + ": PING refused: " + printable(r.value.str),
                               ErrorKind::Refused}};
    }
    if (!clientName.empty()) {
        auto named = setupCall(s, addr, {"CLIENT", "SETNAME", clientName});
        if (!named.ok()) return {nullptr, named.err};
    }
    auto databases = countDatabases(s, addr);
    if (!databases.ok()) return {nullptr, databases.err};
    if (setup) {
        // The callable refers to the local stream, which is moved away below, so setup must not
        // keep it past its own return.
        Error e = setup([&s, &addr](const std::vector<std::string_view>& args) {
            return setupCall(s, addr, args);
        });
        if (e) return {nullptr, e};
    }
    // The reply thread wakes every second to tell an idle connection from a stalled one by
    // what is unanswered, and to have a stall looked into.
    if (auto err = s.setTimeouts(1, timeoutSec)) return {nullptr, err.within("target " + addr)};
    // The constructor is private, so make_unique cannot reach it. The stream is moved in here and
    // s must not be used afterwards.
    std::unique_ptr<TargetConn> t(
        new TargetConn(std::move(s), addr, databases.value, stats, timeoutSec));
    return {std::move(t), {}};
}
