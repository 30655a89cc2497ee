#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "cli/access.h"
#include "result.h"

struct ssl_ctx_st;
struct ssl_st;

// The client side of TLS for one set of options: the CAs servers are verified against (the
// file given, else the system's store) and the client certificate. Shared by every
// connection made with the same options.
class TlsContext {
  public:
    // The context for o, loaded on first use and again once one of its files has changed (a
    // certificate renewed on disk during a long copy is taken up by the next connection).
    // Errors name the option, the file and the reason; never a key's content.
    static Result<std::shared_ptr<TlsContext>> forOptions(const TlsOptions& o,
                                                          const AccessWords& words);
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;
    ssl_ctx_st* get() const { return ctx_; }

  private:
    explicit TlsContext(ssl_ctx_st* ctx) : ctx_(ctx) {}
    static Result<std::shared_ptr<TlsContext>> load(const TlsOptions& o, const AccessWords& words);
    ssl_ctx_st* ctx_;
};

// One TLS connection over a connected socket, which it keeps non-blocking. One thread may read
// while another writes: every OpenSSL call on it is made under a lock and never waits for the
// peer; the waits (bounded by the time-outs given) poll the socket outside the lock.
class TlsSession {
  public:
    struct Peer {
        std::string addr;  // for error texts
        std::string host;  // of the address: the name or IP address the certificate must hold
        AccessWords words;
    };
    // The handshake within timeoutMs: the server's certificate verified, and its name against
    // o.sni or else the host. Errors say why in one line, with the option that may fix it.
    static Result<std::unique_ptr<TlsSession>> handshake(int fd, const Peer& peer,
                                                         const TlsOptions& o, int timeoutMs);
    ~TlsSession();
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    // Bytes up to n, as many as have arrived; 0 at the end. Waits at most timeoutMs for the
    // first (Timeout); a reset is Closed, a broken record Protocol.
    Result<size_t> read(char* buf, size_t n, int timeoutMs);
    // All of bytes; a peer that takes none for timeoutMs is a Timeout.
    [[nodiscard]] Error write(std::string_view bytes, int timeoutMs);

  private:
    struct Step;
    TlsSession(int fd, ssl_st* ssl, std::shared_ptr<TlsContext> ctx, Peer peer, bool hasCert);
    [[nodiscard]] Error setUp(const TlsOptions& o);
    [[nodiscard]] Error runHandshake(int timeoutMs);
    Step readStep(char* buf, size_t n);
    Step writeStep(std::string_view bytes);
    Error failure(const Step& s) const;
    std::string hint(unsigned long reason) const;

    int fd_;
    ssl_st* ssl_;
    std::shared_ptr<TlsContext> ctx_;
    Peer peer_;
    bool hasCert_;
    std::mutex mu_;
    // What ended the last read after its bytes (the end of the stream as an empty error): the
    // next read returns it.
    std::optional<Error> pending_;
};
