#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "cli/access.h"
#include "resp.h"
#include "result.h"
#include "wire/stream.h"

// A blocking, pipelined connection to one server: commands are queued with append() and
// written by flush(), replies are taken in order with read(). Every read and write gives up
// after the time-out, and every error names the server as given ("target 10.0.0.9:6379").
class RespConn {
  public:
    struct Options {
        PeerAccess access;  // TLS or not; AUTH first when it has a password
        int connectTimeoutMs = 5000;
        int ioTimeoutSec = 30;
    };

    RespConn() = default;
    RespConn(RespConn&&) = default;
    RespConn& operator=(RespConn&&) = default;

    // Connects, authenticates and checks the server answers PING. role names it in errors
    // ("source", "target"); the password never appears in them, nor does a key file's content.
    static Result<RespConn> open(const std::string& addr, const std::string& role,
                                 const Options& opts);

    const std::string& addr() const { return addr_; }
    // "<role> <addr>", the prefix of every error.
    const std::string& name() const { return name_; }
    bool valid() const { return stream_.valid(); }

    // Queues one command; nothing is written until flush().
    void append(std::initializer_list<std::string_view> args);
    // Queues one command already encoded.
    void appendEncoded(std::string_view cmd) { out_.append(cmd); }
    // Writes what is queued.
    [[nodiscard]] Error flush();
    // The next reply, reading as needed. A bulk reply is held whole: in the read buffer until
    // complete, then in out.
    [[nodiscard]] Error read(Reply& out);
    // Queues, flushes and reads one reply; an error reply becomes an error naming the command.
    [[nodiscard]] Result<Reply> call(std::initializer_list<std::string_view> args);
    // Commands appended but not yet written.
    bool pendingWrite() const { return !out_.empty(); }

  private:
    [[nodiscard]] Error fill();
    [[nodiscard]] Error closed(const std::string& why) const;
    // Flushes what is queued and reads the reply to command, the last one queued.
    [[nodiscard]] Result<Reply> finishCall(std::string_view command);

    std::string addr_;
    std::string name_;
    Stream stream_;
    std::string out_;
    std::vector<std::string_view> args_;  // reused, so appending allocates nothing
    std::string in_;                      // bytes read; the unread ones are [pos_, end_)
    size_t pos_ = 0;
    size_t end_ = 0;
};
