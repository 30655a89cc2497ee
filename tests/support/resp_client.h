#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fd.h"
#include "resp.h"

// A plain blocking RESP client for setting up and checking real servers in tests. Reads give
// up after 30 seconds without data.
class RespClient {
  public:
    // AUTH first when password is not empty.
    explicit RespClient(const std::string& addr, const std::string& password = "");
    explicit RespClient(int port) : RespClient("127.0.0.1:" + std::to_string(port)) {}

    bool ok() const { return fd_.valid(); }
    // One command and its reply. A lost connection fails the test and comes back as an error
    // reply.
    Reply call(const std::vector<std::string>& args);
    [[nodiscard]] Error send(const std::vector<std::string>& args);
    // The next reply, for commands sent with send().
    Result<Reply> readReply();
    // Raw reads for what follows SYNC: one line without its line end, or exactly n bytes.
    [[nodiscard]] Error readLine(std::string& line);
    [[nodiscard]] Error read(char* buf, size_t n);

  private:
    [[nodiscard]] Error fill();

    std::string addr_;
    Fd fd_;
    std::string buf_;
    size_t pos_ = 0;  // start of what is not consumed yet
};

// How many keys the selected database holds besides the sync tool's own (its checkpoint).
int64_t userKeys(RespClient& c);
