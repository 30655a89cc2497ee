#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "cli/access.h"
#include "fd.h"
#include "result.h"

class TlsSession;

// A connection to one server, in plain text or over TLS, as the side's options say: the one
// way every connection of the tool reads and writes. Every wait is bounded by the time-outs
// set; a signal does not cut one short. One thread may read while another writes, and any
// thread may wake a blocked reader.
class Stream {
  public:
    Stream();
    // A plain connection over a socket already connected.
    explicit Stream(Fd fd);
    Stream(Stream&&) noexcept;
    Stream& operator=(Stream&&) noexcept;
    ~Stream();

    // Connects to addr (as splitHostPort reads it) within timeoutMs, then, with TLS, makes
    // the handshake within as long again. role ("source", "target") names the side's options
    // in error texts; the texts name the address.
    static Result<Stream> connect(const std::string& addr, const TlsOptions& tls,
                                  std::string_view role, int timeoutMs);

    bool valid() const { return fd_.valid(); }
    bool tls() const { return tls_ != nullptr; }
    // A read gives up after readSec without a byte, a write after writeSec without one taken.
    [[nodiscard]] Error setTimeouts(int readSec, int writeSec);

    // Some bytes into buf (at most n, as many as have arrived); 0 at the end of the stream.
    // Errors: Timeout, Closed (reset), Io, Protocol (a broken TLS record); their text is the
    // reason alone, for the caller to put its name before.
    Result<size_t> readSome(char* buf, size_t n);
    // All of bytes. Errors as readSome's; Closed for a peer gone (reset, broken pipe).
    [[nodiscard]] Error writeAll(std::string_view bytes);

    // From any thread: a reader blocked on the stream sees its end; with both, a writer fails.
    void shutdownRead();
    void shutdownBoth();

    // For a plain connection the peer closed before it said a word: the likeliest reason, to
    // be added to the error ("; is it a TLS port? ..."); empty otherwise.
    std::string silenceHint() const;

  private:
    Fd fd_;
    std::unique_ptr<TlsSession> tls_;
    AccessWords words_{};
    int readTimeoutMs_ = 0;
    int writeTimeoutMs_ = 0;
    bool heard_ = false;  // a byte came: the peer speaks our protocol
};
