#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/access.h"
#include "wire/command_args.h"
#include "wire/netio.h"
#include "wire/stream.h"

// How the snapshot payload is framed: a known length, or an end mark after it.
struct PayloadHeader {
    bool endMarked = false;
    std::string mark;     // 40 bytes when endMarked
    uint64_t length = 0;  // when not endMarked
};

// "$<len>" or "$EOF:<40-byte mark>"; a "-" line is the source's refusal.
Result<PayloadHeader> parsePayloadHeader(std::string_view line);
// Where the command stream starts: the source's replication id and the offset of the byte
// before its first command.
struct StreamStart {
    std::string replId;
    int64_t offset = 0;
};

// "+FULLRESYNC <replid> <offset>": where the command stream after the snapshot starts.
Result<StreamStart> parseFullResync(std::string_view line);

// The answer to PSYNC <replid> <offset>: the stream goes on from there (under the id given,
// or the one asked for when the source names none), or a snapshot follows.
struct PsyncAnswer {
    bool continued = false;
    // Continued: the id to keep and the offset asked; else where the stream after the
    // snapshot starts.
    StreamStart start;
};
Result<PsyncAnswer> parsePsyncAnswer(std::string_view line, const StreamStart& asked);

struct ReplicaConfig {
    PeerAccess access;  // TLS or not, and the login
    int listeningPort = 0;
    bool psync = false;
    // Where the copy stands when it reconnects: asks to continue there instead of a snapshot.
    std::optional<StreamStart> resume;
};

// The replication connection to the source, as one of its replicas. open() connects;
// handshake() returns once the snapshot's header has been read, and the payload and then the
// command stream follow in reader().
class ReplicaLink {
  public:
    static Result<std::unique_ptr<ReplicaLink>> open(const std::string& addr,
                                                     const TlsOptions& tls);
    // PING, AUTH, REPLCONF, then SYNC or PSYNC, up to the snapshot's header.
    [[nodiscard]] Error handshake(const ReplicaConfig& cfg);

    BufferedReader& reader() { return reader_; }
    SocketInput& socket() { return input_; }
    const PayloadHeader& header() const { return header_; }
    // Where the command stream starts, as +FULLRESYNC named it; after SYNC, which names
    // nothing, only the snapshot's aux fields tell.
    const StreamStart& fullResync() const { return fullResync_; }
    // REPLCONF ACK <offset>; safe from any thread, also while another reads the link.
    [[nodiscard]] Error sendAck(int64_t offset);
    // True when the source answered a resume with +CONTINUE: the command stream follows at
    // once, under the id fullResync() names, and no snapshot comes.
    bool continued() const { return continued_; }
    // True when the handshake ended after the source took the request for a snapshot (SYNC,
    // or +FULLRESYNC) and before its header came: a snapshot the source began and did not send.
    bool snapshotPending() const { return snapshotAsked_ && !headerRead_; }
    // True once the source took the request for a snapshot: it forks for it.
    bool snapshotBegun() const { return snapshotAsked_; }

  private:
    ReplicaLink(Stream stream, const std::string& addr);
    [[nodiscard]] Error write(std::string_view bytes);
    // The next line that is not a keep-alive newline.
    [[nodiscard]] Error readReply(std::string& line);
    // The answers to AUTH and the two REPLCONF, sent together.
    [[nodiscard]] Error readLoginReplies(const ReplicaConfig& cfg);

    Stream stream_;
    std::string addr_;
    SocketInput input_;
    BufferedReader reader_;
    std::mutex writeMu_;
    PayloadHeader header_;
    StreamStart fullResync_;
    bool continued_ = false;
    bool snapshotAsked_ = false;
    bool headerRead_ = false;
};

// Reads the next command of the replication stream into argv, skipping keep-alive
// newlines. The reader's consumed() count then includes every byte taken.
[[nodiscard]] Error readCommand(BufferedReader& r, CommandArgs& argv);
