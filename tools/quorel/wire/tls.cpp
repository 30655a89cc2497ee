/*
 * Runs the client side of TLS with OpenSSL on a connected socket, which it makes non-blocking and
 * waits on with poll. TlsContext loads the CA, certificate and key files and is shared by
 * connections until a file changes; handshake takes a context, sets the name to check and connects
 * under a deadline. From then on read and write make single OpenSSL calls through readStep and
 * writeStep, holding mu_ for the call but not while waiting, so that a reader and a writer can
 * share the session. failure turns what OpenSSL reports into the tool's error kinds.
 */
#include "wire/tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <map>
#include <optional>
#include <utility>

#include "escape.h"

namespace {

using Clock = std::chrono::steady_clock;

// A reader waits in slices of this, trying the session in between: the writer may have taken
// in what the reader waits for.
constexpr int kReadSliceMs = 1000;
// Used when a write needs incoming data: a reader on another thread may already have taken it off
// the socket, and then poll would not wake for it.
constexpr int kWriteSliceMs = 50;

std::string opt(const AccessWords& w, std::string_view suffix) {
    std::string s(w.prefix);
    s += suffix;
    return s;
}

// The reason of the oldest error OpenSSL queued on this thread, and the queue emptied.
std::pair<unsigned long, std::string> takeSslError() {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return {0, ""};
    // System errors carry an errno as their reason, and ERR_reason_error_string has no text for
    // those.
    if (ERR_SYSTEM_ERROR(e)) return {e, std::strerror(ERR_GET_REASON(e))};
    const char* r = ERR_reason_error_string(e);
    return {e, r ? r : "error " + std::to_string(ERR_GET_REASON(e))};
}

// When each file was last written, to tell a changed one.
std::string stamps(const TlsOptions& o) {
    // Each file has its place, ended by ';', so no files at all give ";;;". A file that cannot be
    // examined leaves its place empty; reporting it is left to load.
    std::string s;
    for (const std::string* f : {&o.cacert, &o.cert, &o.key}) {
        struct stat st {};
        if (!f->empty() && ::stat(f->c_str(), &st) == 0) {
            s += std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) +
                 "/" + std::to_string(st.st_size);
        }
        s += ';';
    }
    return s;
}

bool isIpAddress(const std::string& host) {
    // Sized for an IPv6 address, which also holds the shorter IPv4 one; only whether the parse
    // succeeds matters.
    unsigned char buf[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, host.c_str(), buf) == 1 ||
           ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Waits until fd is ready for events or timeoutMs has passed; false on the time-out.
bool waitFor(int fd, short events, int timeoutMs) {
    // Fixed once, so that a wait resumed after a signal lasts only for the time left.
    const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        pollfd p{fd, events, 0};
        // A negative time-out would make poll wait for ever, hence the floor of 0 once the
        // deadline has passed.
        int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
        if (n > 0) return true;
        if (n == 0) return false;
        if (errno != EINTR) return true;  // the next call on the session tells what is wrong
    }
}

int msLeft(Clock::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    // A deadline already passed gives 0, which read and write take as the time-out.
    return static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX));
}

}  // namespace

TlsContext::~TlsContext() {
    // SSL_CTX_free accepts null, which ctx_ is when SSL_CTX_new failed in load.
    SSL_CTX_free(ctx_);
}

Result<std::shared_ptr<TlsContext>> TlsContext::forOptions(const TlsOptions& o,
                                                           const AccessWords& words) {
    struct Loaded {
        std::string stamps;
        std::shared_ptr<TlsContext> ctx;
    };
    static std::mutex mu;
    static std::map<std::string, Loaded> cache;
    // A path cannot contain a NUL, so the separators keep "a" + "bc" apart from "ab" + "c".
    const std::string key = o.cacert + '\0' + o.cert + '\0' + o.key;
    // Taken before loading: a file rewritten during the load leaves the older stamp in the cache,
    // and the next call loads again.
    const std::string now = stamps(o);
    // Held through the load as well, so threads connecting at the same time load the files once
    // and share the result.
    std::lock_guard lock(mu);
    auto it = cache.find(key);
    if (it != cache.end() && it->second.stamps == now) return {it->second.ctx, {}};
    auto loaded = load(o, words);
    if (!loaded.ok()) return loaded;
    // Replaces an outdated entry; sessions still using the old context keep it alive through their
    // own shared_ptr. A failed load is not stored, so the next call tries the files again.
    cache[key] = {now, loaded.value};
    return loaded;
}

Result<std::shared_ptr<TlsContext>> TlsContext::load(const TlsOptions& o,
                                                     const AccessWords& words) {
    // Leftovers of earlier calls on this thread would otherwise be reported as the reason, since
    // takeSslError gives the oldest.
    ERR_clear_error();
    // Owned from the start, so every early return below frees the SSL_CTX.
    std::shared_ptr<TlsContext> c(new TlsContext(SSL_CTX_new(TLS_client_method())));
    if (!c->ctx_) return {nullptr, Error{"TLS: " + takeSslError().second}};
    SSL_CTX* ctx = c->ctx_;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // Makes the handshake fail on a certificate that does not verify. Which name it must hold
    // differs by connection and is set in setUp.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // Without this mode OpenSSL refuses to resume a write whose bytes have moved to another
    // address.
    SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // A peer gone without a closing alert reads as any closed connection: the tool never takes
    // the end of a stream for the end of its data.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // OpenSSL may take more off the socket than the current record, so poll can show nothing while
    // data is waiting inside. That is why read tries SSL_read before it waits.
    SSL_CTX_set_read_ahead(ctx, 1);
    auto fail = [&](std::string_view suffix, const std::string& file) {
        // The key's path is kept back, as its value is in the process list.
        std::string named = opt(words, suffix);
        if (suffix != "-key") named.append("=").append(printable(file));
        return Result<std::shared_ptr<TlsContext>>{
            nullptr, Error{named + ": cannot use it: " + takeSslError().second}};
    };
    // A CA file given takes the place of the system's store; it does not add to it.
    if (o.cacert.empty()) {
        if (SSL_CTX_set_default_verify_paths(ctx) != 1)
            return {nullptr, Error{"TLS: the system's CA store: " + takeSslError().second}};
    } else if (SSL_CTX_load_verify_locations(ctx, o.cacert.c_str(), nullptr) != 1) {
        return fail("-cacert", o.cacert);
    }
    // The key matters only beside a certificate; without one o.key is not opened.
    if (!o.cert.empty()) {
        // The file holds the client's certificate first, then any intermediate ones to send along.
        if (SSL_CTX_use_certificate_chain_file(ctx, o.cert.c_str()) != 1)
            return fail("-cert", o.cert);
        if (SSL_CTX_use_PrivateKey_file(ctx, o.key.c_str(), SSL_FILETYPE_PEM) != 1)
            return fail("-key", o.key);
        // A key that belongs to another certificate is refused here at the latest, not in the
        // middle of a handshake.
        if (SSL_CTX_check_private_key(ctx) != 1) return fail("-key", o.key);
    }
    return {std::move(c), {}};
}

// The outcome of one OpenSSL call, copied out at once: errno and the thread's error queue would be
// overwritten by later calls, while failure looks at them after the lock is released.
struct TlsSession::Step {
    int bytes = 0;
    int code = SSL_ERROR_NONE;  // SSL_get_error's, when bytes <= 0
    int sysErr = 0;
    unsigned long sslErr = 0;
    std::string reason;
};

TlsSession::TlsSession(int fd, ssl_st* ssl, std::shared_ptr<TlsContext> ctx, Peer peer,
                       bool hasCert)
    : fd_(fd), ssl_(ssl), ctx_(std::move(ctx)), peer_(std::move(peer)), hasCert_(hasCert) {}

TlsSession::~TlsSession() {
    // Frees the OpenSSL state only; the descriptor stays open, as it belongs to the caller.
    SSL_free(ssl_);
}

Result<std::unique_ptr<TlsSession>> TlsSession::handshake(int fd, const Peer& peer,
                                                          const TlsOptions& o, int timeoutMs) {
    auto ctx = TlsContext::forOptions(o, peer.words);
    if (!ctx.ok()) return {nullptr, ctx.err};
    // The steps hold mu_ during the OpenSSL call. On a blocking socket a reader waiting for data
    // would keep the writer out, and no deadline could be kept.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return {nullptr, Error{sysError("fcntl " + peer.addr, errno), ErrorKind::Io}};
    ERR_clear_error();
    SSL* ssl = SSL_new(ctx.value->get());
    if (!ssl) return {nullptr, Error{"TLS: " + takeSslError().second}};
    // From here the session owns ssl, so the failures below free it.
    std::unique_ptr<TlsSession> s(
        new TlsSession(fd, ssl, std::move(ctx.value), peer, !o.cert.empty()));
    if (Error e = s->setUp(o)) return {nullptr, e};
    if (Error e = s->runHandshake(timeoutMs)) return {nullptr, e};
    return {std::move(s), {}};
}

// The name to check and to announce (SNI, for a DNS name only).
Error TlsSession::setUp(const TlsOptions& o) {
    const std::string name = o.sni.empty() ? peer_.host : o.sni;
    bool ok = SSL_set_fd(ssl_, fd_) == 1;
    // An address is matched against the IP entries of the certificate and is not announced, as SNI
    // carries DNS names only.
    if (ok && isIpAddress(name)) {
        ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), name.c_str()) == 1;
    } else if (ok) {
        // A certificate for "*.example.com" still matches a host below it, one for
        // "w*.example.com" does not.
        SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        // Two separate settings: the first announces the name to the server, the second has the
        // certificate checked for it.
        ok = SSL_set_tlsext_host_name(ssl_, name.c_str()) == 1 && SSL_set1_host(ssl_, name.c_str());
    }
    if (!ok) return Error{"TLS with " + peer_.addr + ": " + takeSslError().second};
    return {};
}

Error TlsSession::runHandshake(int timeoutMs) {
    // One deadline for the whole handshake, however many round trips it takes.
    const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        ERR_clear_error();
        // On a non-blocking socket this returns whenever it must wait for the peer; calling it
        // again resumes where it stopped.
        int r = SSL_connect(ssl_);
        if (r == 1) return {};
        Step s;
        s.code = SSL_get_error(ssl_, r);
        // Saved before any other call can change errno.
        s.sysErr = errno;
        bool wantRead = s.code == SSL_ERROR_WANT_READ;
        if (wantRead || s.code == SSL_ERROR_WANT_WRITE) {
            if (waitFor(fd_, wantRead ? POLLIN : POLLOUT, msLeft(until))) continue;
            return Error{"TLS with " + peer_.addr + ": no handshake within " +
                             std::to_string(timeoutMs) + " ms (a plain-text port? then leave out " +
                             opt(peer_.words, "-tls") + ")",
                         ErrorKind::Timeout};
        }
        std::tie(s.sslErr, s.reason) = takeSslError();
        // Looked at before the general failure, because the error queue would only say that
        // verification failed, while this tells why: wrong name, unknown CA, expired and so on.
        long verify = SSL_get_verify_result(ssl_);
        if (verify != X509_V_OK) {
            std::string why = X509_verify_cert_error_string(verify);
            if (verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH)
                why += " (" + opt(peer_.words, "-sni") + "=NAME names the one it holds)";
            if (verify == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
                verify == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN ||
                verify == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT)
                why += " (no CA of " + opt(peer_.words, "-cacert") + " or the system's signed it)";
            return Error{"TLS with " + peer_.addr + ": its certificate is not accepted: " + why,
                         ErrorKind::Refused};
        }
        Error e = failure(s);
        // failure reports the end of the stream with an empty text, which tests as no error, so it
        // gets its words here.
        if (!e) e = Error{"the server closed the connection", ErrorKind::Closed};
        return e.within("TLS handshake with " + peer_.addr);
    }
}

TlsSession::Step TlsSession::readStep(char* buf, size_t n) {
    // Covers the error handling as well as the call, since SSL_get_error also looks at the
    // session. An SSL object must not be used by two threads at once.
    std::lock_guard lock(mu_);
    ERR_clear_error();
    Step s;
    // SSL_read counts in int, so a larger buffer is offered only up to INT_MAX; read comes back
    // for the rest.
    s.bytes = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(n, INT_MAX)));
    if (s.bytes > 0) return s;
    s.code = SSL_get_error(ssl_, s.bytes);
    s.sysErr = errno;
    std::tie(s.sslErr, s.reason) = takeSslError();
    return s;
}

TlsSession::Step TlsSession::writeStep(std::string_view bytes) {
    std::lock_guard lock(mu_);
    ERR_clear_error();
    Step s;
    // Longer input is cut to what an int can hold, and write offers the remainder in its next
    // round.
    s.bytes =
        SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<size_t>(bytes.size(), INT_MAX)));
    if (s.bytes > 0) return s;
    s.code = SSL_get_error(ssl_, s.bytes);
    s.sysErr = errno;
    std::tie(s.sslErr, s.reason) = takeSslError();
    return s;
}

// A step that neither moved bytes nor needs a wait, as an error; the end of the stream is
// Closed with an empty text.
Error TlsSession::failure(const Step& s) const {
    // The peer sent its closing alert: an orderly end.
    if (s.code == SSL_ERROR_ZERO_RETURN) return Error{"", ErrorKind::Closed};
    // With OpenSSL's queue empty the cause is in errno, and an errno of 0 means the connection
    // ended without one.
    if (s.code == SSL_ERROR_SYSCALL && s.sslErr == 0) {
        if (s.sysErr == 0) return Error{"", ErrorKind::Closed};
        // The same split as plainError makes in the plain stream, so callers see one behaviour.
        bool reset = s.sysErr == ECONNRESET || s.sysErr == EPIPE;
        return Error{std::strerror(s.sysErr), reset ? ErrorKind::Closed : ErrorKind::Io};
    }
    std::string why = s.reason.empty() ? "TLS error " + std::to_string(s.code) : s.reason;
    return Error{"TLS: " + why + hint(ERR_GET_REASON(s.sslErr)), ErrorKind::Protocol};
}

// What a TLS failure most likely means here, with the option that fixes it.
std::string TlsSession::hint(unsigned long reason) const {
    switch (reason) {
        case SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED:
        case SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE:
            // With a certificate already configured, the advice to give one would mislead.
            if (hasCert_) return "";
            return " (the server asks for a client certificate: " + opt(peer_.words, "-cert") +
                   " and " + opt(peer_.words, "-key") + ")";
        // These alerts come from the server and concern the certificate this side presented, not
        // the server's own.
        case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
        case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
        case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED:
            return " (the server does not accept the client certificate of " +
                   opt(peer_.words, "-cert") + ")";
        // Plain-text bytes read as a TLS record header give a nonsensical version or length.
        case SSL_R_WRONG_VERSION_NUMBER:
        case SSL_R_PACKET_LENGTH_TOO_LONG:
            return " (a plain-text port? then leave out " + opt(peer_.words, "-tls") + ")";
        default:
            return "";
    }
}

Result<size_t> TlsSession::read(char* buf, size_t n, int timeoutMs) {
    // An earlier call that had bytes to hand out left its outcome here. It is reported now,
    // without touching the session, and cleared, so it is given once.
    if (pending_) {
        Error e = *std::exchange(pending_, std::nullopt);
        return {0, e ? e : Error{}};
    }
    const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    size_t got = 0;
    for (;;) {
        // One SSL_read yields at most one record, 16384 bytes, so the loop gathers what is ready:
        // with n = 65536 and three full records waiting it returns 49152.
        Step s = readStep(buf + got, n - got);
        if (s.bytes > 0) {
            got += static_cast<size_t>(s.bytes);
            if (got == n) return {got, {}};
            continue;
        }
        bool wantRead = s.code == SSL_ERROR_WANT_READ;
        if (got > 0 && !wantRead) pending_ = failure(s);
        // Bytes in hand go to the caller at once; waiting for a full buffer could stall on a reply
        // that is already complete.
        if (got > 0) return {got, {}};
        if (wantRead || s.code == SSL_ERROR_WANT_WRITE) {
            // With 2500 ms left and nothing arriving, the waits are 1000, 1000 and 500 ms with a
            // try after each, and the next pass finds 0 and gives up.
            int left = msLeft(until);
            if (left == 0) return {0, Error{"no data for too long", ErrorKind::Timeout}};
            (void)waitFor(fd_, wantRead ? POLLIN : POLLOUT, std::min(left, kReadSliceMs));
            continue;
        }
        Error e = failure(s);
        // The end of the stream tests as no error and becomes 0 bytes with success, as
        // Stream::readSome promises.
        return {0, e ? e : Error{}};
    }
}

Error TlsSession::write(std::string_view bytes, int timeoutMs) {
    auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!bytes.empty()) {
        Step s = writeStep(bytes);
        if (s.bytes > 0) {
            bytes.remove_prefix(static_cast<size_t>(s.bytes));
            until = Clock::now() + std::chrono::milliseconds(timeoutMs);
            continue;
        }
        // Nothing was taken, so the next round offers the same bytes again, as OpenSSL requires of
        // a retried write.
        if (s.code == SSL_ERROR_WANT_WRITE || s.code == SSL_ERROR_WANT_READ) {
            int left = msLeft(until);
            if (left == 0) return Error{"took nothing for too long", ErrorKind::Timeout};
            // Waiting for room in the socket can use all the time left; waiting for input goes in
            // short slices.
            bool wantWrite = s.code == SSL_ERROR_WANT_WRITE;
            (void)waitFor(fd_, wantWrite ? POLLOUT : POLLIN,
                          wantWrite ? left : std::min(left, kWriteSliceMs));
            continue;
        }
        Error e = failure(s);
        // For a writer the end of the stream is a failure, so it gets the text and kind of a
        // broken pipe, as a plain write would.
        if (!e) return Error{std::strerror(EPIPE), ErrorKind::Closed};
        return e;
    }
    return {};
}
