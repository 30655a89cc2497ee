#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fd.h"
#include "wire/stream.h"

// Connects to addr (as splitHostPort reads it) over TCP within timeoutMs; the socket is blocking,
// close-on-exec, with TCP keep-alive and no Nagle delay. Errors name the address. Connections
// to servers go through Stream, which starts here.
Result<Fd> connectTcp(const std::string& addr, int timeoutMs);

// A stream of bytes read in pieces.
class InputStream {
  public:
    virtual ~InputStream() = default;
    // Some bytes into buf (at most n); 0 at the end of the stream.
    virtual Result<size_t> readSome(char* buf, size_t n) = 0;
};

// Reads a connection; errors carry the peer's name ("source 127.0.0.1:7000").
class SocketInput : public InputStream {
  public:
    SocketInput(Stream& stream, std::string name) : stream_(stream), name_(std::move(name)) {}
    Result<size_t> readSome(char* buf, size_t n) override;
    const std::string& name() const { return name_; }
    // Wakes a reader blocked on the connection, from any thread, and makes it see the end of
    // the stream.
    void shutdownRead() { stream_.shutdownRead(); }

  private:
    Stream& stream_;
    std::string name_;
};

// Lines and exact byte counts over an InputStream, counting what its users consumed.
class BufferedReader {
  public:
    BufferedReader(InputStream* in, std::string name);
    // Later reads come from in, after whatever is still buffered.
    void setInput(InputStream* in) { in_ = in; }
    [[nodiscard]] Error readExact(char* dst, size_t n);
    // One line without its "\n" and any "\r" before it; longer than max is an error.
    [[nodiscard]] Error readLine(std::string& line, size_t max);
    // The next byte, left in place.
    Result<char> peek();
    uint64_t consumed() const { return consumed_; }
    // True when a read would have to wait for the peer.
    bool drained() const { return pos_ == end_; }

  private:
    [[nodiscard]] Error fill();
    InputStream* in_;
    std::string name_;
    std::vector<char> buf_;
    size_t pos_ = 0;
    size_t end_ = 0;
    uint64_t consumed_ = 0;
};

// Spills a socket to a ring file of fixed size: a thread reads the socket as fast as the
// file has room, and readers take the bytes back in order. Keeps the source's output
// flowing while the target is slower.
class SpillInput : public InputStream {
  public:
    static Result<std::unique_ptr<SpillInput>> open(const std::string& path, uint64_t size,
                                                    SocketInput& upstream);
    ~SpillInput() override;
    Result<size_t> readSome(char* buf, size_t n) override;

  private:
    SpillInput(Fd file, uint64_t size, SocketInput& upstream);
    void pump();

    Fd file_;
    uint64_t size_;
    SocketInput& upstream_;
    std::mutex mu_;
    std::condition_variable changed_;
    uint64_t written_ = 0;
    uint64_t read_ = 0;
    bool ended_ = false;
    bool stopping_ = false;
    Error upstreamErr_;
    std::thread thread_;
};
