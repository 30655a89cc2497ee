#include "source/replica.h"

#include <algorithm>
#include <charconv>

#include "escape.h"
#include "numbers.h"
#include "resp.h"
#include "snapshot/rdb_format.h"

namespace {

constexpr size_t kMarkSize = 40;
constexpr size_t kMaxLine = 64 * 1024;
// No byte at all for this long means the link is dead; the source sends a newline every
// second while it prepares the snapshot and a PING every few seconds afterwards.
constexpr int kReadTimeoutSec = 60;
// Far more than any server holds: a length past it is a broken header, not a snapshot.
constexpr uint64_t kMaxSnapshotBytes = uint64_t{1} << 50;

bool parseU64(std::string_view s, uint64_t& v) {
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    return !s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size();
}

}  // namespace

Result<PayloadHeader> parsePayloadHeader(std::string_view line) {
    PayloadHeader h;
    if (!line.empty() && line[0] == '-') {
        return {h,
                Error{"source refused the sync: " + printable(line.substr(1)), ErrorKind::Refused}};
    }
    if (line.rfind("$EOF:", 0) == 0) {
        if (line.size() < 5 + kMarkSize) {
            return {h, Error{"snapshot header has a short end mark: \"" + printable(line) + "\"",
                             ErrorKind::Protocol}};
        }
        h.endMarked = true;
        h.mark.assign(line.substr(5, kMarkSize));
        return {h, {}};
    }
    if (line.empty() || line[0] != '$' || !parseU64(line.substr(1), h.length)) {
        return {h, Error{"unexpected snapshot header \"" + printable(line) + "\"",
                         ErrorKind::Protocol}};
    }
    if (h.length > kMaxSnapshotBytes) {
        return {h, Error{"the snapshot header announces " + std::to_string(h.length) +
                             " bytes, more than any server holds: no snapshot length",
                         ErrorKind::Protocol}};
    }
    return {h, {}};
}

Result<StreamStart> parseFullResync(std::string_view line) {
    auto fail = [&] {
        return Result<StreamStart>{
            {},
            Error{"unexpected reply to PSYNC: \"" + printable(line) + "\"", ErrorKind::Protocol}};
    };
    if (!line.empty() && line[0] == '-') {
        return {{},
                Error{"source refused PSYNC: " + printable(line.substr(1)), ErrorKind::Refused}};
    }
    constexpr std::string_view kPrefix = "+FULLRESYNC ";
    if (line.rfind(kPrefix, 0) != 0) return fail();
    std::string_view rest = line.substr(kPrefix.size());
    size_t sp = rest.find(' ');
    if (sp != 40) return fail();
    auto off = parseInt64(rest.substr(sp + 1));
    if (!off.ok()) return fail();
    return {{std::string(rest.substr(0, sp)), off.value}, {}};
}

Result<PsyncAnswer> parsePsyncAnswer(std::string_view line, const StreamStart& asked) {
    constexpr std::string_view kContinue = "+CONTINUE";
    if (line.rfind(kContinue, 0) != 0) {
        auto full = parseFullResync(line);
        return {{false, std::move(full.value)}, full.err};
    }
    std::string_view id = line.substr(kContinue.size());
    if (id.empty()) return {{true, asked}, {}};
    if (id.size() != 41 || id[0] != ' ') {
        return {
            {},
            Error{"unexpected reply to PSYNC: \"" + printable(line) + "\"", ErrorKind::Protocol}};
    }
    return {{true, {std::string(id.substr(1)), asked.offset}}, {}};
}

ReplicaLink::ReplicaLink(Stream stream, const std::string& addr)
    : stream_(std::move(stream)),
      addr_(addr),
      input_(stream_, "source " + addr),
      reader_(&input_, "source " + addr) {}

Result<std::unique_ptr<ReplicaLink>> ReplicaLink::open(const std::string& addr,
                                                       const TlsOptions& tls) {
    auto stream = Stream::connect(addr, tls, "source", 5000);
    if (!stream.ok()) return {nullptr, stream.err.within("source")};
    if (auto err = stream.value.setTimeouts(kReadTimeoutSec, kReadTimeoutSec))
        return {nullptr, err.within("source " + addr)};
    return {std::unique_ptr<ReplicaLink>(new ReplicaLink(std::move(stream.value), addr)), {}};
}

// Whole commands, one writer at a time: the ticker's ACK never lands inside another command.
Error ReplicaLink::write(std::string_view bytes) {
    std::lock_guard lock(writeMu_);
    if (auto err = stream_.writeAll(bytes)) {
        return Error{"write source " + addr_ + ": " + err.msg,
                     err.kind == ErrorKind::Protocol ? ErrorKind::Protocol : ErrorKind::Io};
    }
    return {};
}

Error ReplicaLink::sendAck(int64_t offset) {
    return write(encodeCommand({"REPLCONF", "ACK", std::to_string(offset)}));
}

Error ReplicaLink::readReply(std::string& line) {
    do {
        if (auto err = reader_.readLine(line, kMaxLine)) {
            if (err.kind == ErrorKind::Closed) err.msg += stream_.silenceHint();
            return err;
        }
    } while (line.empty());
    return {};
}

// A refused REPLCONF ends the handshake only when the user may not run it: an older server
// that does not know an option has answered all the same, and the stream goes on.
Error ReplicaLink::readLoginReplies(const ReplicaConfig& cfg) {
    const std::string who = "source " + addr_;
    std::string line;
    if (!cfg.access.password.empty()) {
        if (auto err = readReply(line)) return err;
        if (line[0] == '-')
            return Error{who + ": AUTH refused: " + printable(line.substr(1)), ErrorKind::Refused};
    }
    // listening-port, capa and version: hints whose refusal does not matter, but for a user
    // who may not send REPLCONF at all, whose ACKs the source would never hear.
    for (int i = 0; i < 3; ++i) {
        if (auto err = readReply(line)) return err;
        if (line.rfind("-NOPERM", 0) == 0)
            return Error{who + ": REPLCONF refused: " + printable(line.substr(1)),
                         ErrorKind::Refused};
    }
    return {};
}

Error ReplicaLink::handshake(const ReplicaConfig& cfg) {
    std::string line;
    const std::string who = "source " + addr_;
    if (auto err = write(encodeCommand({"PING"}))) return err;
    if (auto err = readReply(line)) return err;
    // Without AUTH yet, a protected source answers PING with an auth error; AUTH follows.
    bool authError = line.rfind("-NOAUTH", 0) == 0 || line.rfind("-NOPERM", 0) == 0 ||
                     line.rfind("-ERR operation not permitted", 0) == 0;
    if (line[0] == '-' && !(authError && !cfg.access.password.empty())) {
        return Error{who + ": PING refused: " + printable(line.substr(1)), ErrorKind::Refused};
    }

    // Replies are read before SYNC: the source refuses SYNC while it has unsent output.
    std::string batch;
    if (!cfg.access.password.empty()) appendCommand(batch, authCommand(cfg.access));
    appendCommand(batch, {"REPLCONF", "listening-port", std::to_string(cfg.listeningPort)});
    appendCommand(batch, {"REPLCONF", "capa", "eof", "capa", "psync2"});
    // A Valkey source writes the newest format of the release a replica names, else Redis
    // 7.2's, which cannot hold every value Valkey 9 has. Redis refuses the option; a command
    // of its own keeps that refusal from taking the capabilities along.
    appendCommand(batch, {"REPLCONF", "version", kValkeyReleaseRead});
    if (auto err = write(batch)) return err;
    if (auto err = readLoginReplies(cfg)) return err;

    if (cfg.resume) {
        const StreamStart& at = *cfg.resume;
        if (auto err = write(encodeCommand({"PSYNC", at.replId, std::to_string(at.offset + 1)}))) {
            return err;
        }
        if (auto err = readReply(line)) return err;
        auto answer = parsePsyncAnswer(line, at);
        if (!answer.ok()) return answer.err.within(who);
        fullResync_ = std::move(answer.value.start);
        continued_ = answer.value.continued;
        if (continued_) return {};
        snapshotAsked_ = true;
    } else if (cfg.psync) {
        if (auto err = write(encodeCommand({"PSYNC", "?", "-1"}))) return err;
        if (auto err = readReply(line)) return err;
        auto start = parseFullResync(line);
        if (!start.ok()) return start.err.within(who);
        fullResync_ = std::move(start.value);
    } else {
        if (auto err = write(encodeCommand({"SYNC"}))) return err;
    }
    snapshotAsked_ = true;
    if (auto err = readReply(line)) return err;
    auto h = parsePayloadHeader(line);
    headerRead_ = true;
    if (!h.ok()) return h.err.within(who);
    header_ = std::move(h.value);
    return {};
}

Error readCommand(BufferedReader& r, CommandArgs& argv) {
    constexpr int64_t kMaxArgs = 64 * 1024 * 1024;
    argv.clear();
    std::string line;
    for (;;) {
        auto c = r.peek();
        if (!c.ok()) return c.err;
        if (c.value != '\n') break;
        char nl;
        if (auto err = r.readExact(&nl, 1)) return err;
    }
    if (auto err = r.readLine(line, 64)) return err;
    if (line.empty() || line[0] != '*') {
        return Error{"unexpected bytes in the replication stream: \"" + printable(line) + "\"",
                     ErrorKind::Protocol};
    }
    auto n = parseInt(std::string_view(line).substr(1), 1, kMaxArgs);
    if (!n.ok()) {
        return Error{"bad command length in the replication stream: " + printable(n.err.msg),
                     ErrorKind::Protocol};
    }
    const auto count = static_cast<size_t>(n.value);
    for (size_t i = 0; i < count; ++i) {
        if (auto err = r.readLine(line, 64)) return err;
        if (line.empty() || line[0] != '$') {
            return Error{"unexpected bytes in the replication stream: \"" + printable(line) + "\"",
                         ErrorKind::Protocol};
        }
        const auto room = static_cast<int64_t>(CommandArgs::kMaxBytes - argv.bytes());
        auto len = parseInt(std::string_view(line).substr(1), 0, room);
        if (!len.ok())
            return Error{"bad argument length in the replication stream: " + printable(len.err.msg),
                         ErrorKind::Protocol};
        // Room for more arguments as they arrive, so a corrupt count fails on the read.
        if (i == argv.argCapacity()) argv.reserveArgs(std::min(count, std::max<size_t>(64, 2 * i)));
        argv.startArg();
        // Grown as the bytes arrive, so a corrupt length fails on the read, not the allocation.
        for (auto left = static_cast<size_t>(len.value); left > 0;) {
            size_t step = std::min<size_t>(left, 1 << 20);
            if (auto err = r.readExact(argv.growLast(step), step)) return err;
            left -= step;
        }
        char crlf[2];
        if (auto err = r.readExact(crlf, 2)) return err;
        if (crlf[0] != '\r' || crlf[1] != '\n') {
            return Error{"argument not ended by CRLF in the replication stream",
                         ErrorKind::Protocol};
        }
    }
    return {};
}
