/*
 * Carries bytes over one socket, by plain system calls or through a TlsSession, depending on
 * whether tls_ is set. connect opens the socket and, if asked, makes the handshake; setTimeouts
 * comes after it, because it chooses by tls_ where the bounds take effect. Both ways report the
 * same kinds of error, so callers need not know which is in use.
 */
#include "wire/stream.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host_port.h"
#include "wire/netio.h"
#include "wire/tls.h"

namespace {

// A plain read or write that failed, by its errno, as Stream's errors are.
Error plainError(int err, const char* timedOut) {
    // On a blocking socket with SO_RCVTIMEO or SO_SNDTIMEO set, an expired wait shows up as
    // EAGAIN.
    if (err == EAGAIN || err == EWOULDBLOCK) return Error{timedOut, ErrorKind::Timeout};
    if (err == ECONNRESET || err == EPIPE) return Error{std::strerror(err), ErrorKind::Closed};
    return Error{std::strerror(err), ErrorKind::Io};
}

}  // namespace

// These members are defined here because unique_ptr needs the complete TlsSession, which the
// header only declares.
Stream::Stream() = default;
Stream::Stream(Fd fd) : fd_(std::move(fd)) {}
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;

// No closing alert is sent: the peer may be gone, and it reads the end of the connection the
// same either way.
Stream::~Stream() = default;

Result<Stream> Stream::connect(const std::string& addr, const TlsOptions& tls,
                               std::string_view role, int timeoutMs) {
    Stream s;
    s.words_ = accessWords(role);
    auto fd = connectTcp(addr, timeoutMs);
    if (!fd.ok()) return {Stream(), fd.err};
    s.fd_ = std::move(fd.value);
    if (!tls.enabled) return {std::move(s), {}};
    // Only TLS needs the host by itself, as the name to check the certificate against.
    auto hp = splitHostPort(addr);
    if (!hp.ok()) return {Stream(), hp.err};
    // The session borrows the descriptor while s.fd_ keeps owning it. tls_ is declared after fd_,
    // so on destruction the session goes first.
    auto session =
        TlsSession::handshake(s.fd_.get(), {addr, hp.value.host, s.words_}, tls, timeoutMs);
    if (!session.ok()) return {Stream(), session.err};
    s.tls_ = std::move(session.value);
    return {std::move(s), {}};
}

Error Stream::setTimeouts(int readSec, int writeSec) {
    readTimeoutMs_ = readSec * 1000;
    writeTimeoutMs_ = writeSec * 1000;
    // Over TLS the socket never blocks: the session polls with the same bounds.
    if (tls_) return {};
    // A zero timeval means no time-out to the socket, which matches how readSome and writeAll
    // treat 0 for TLS.
    timeval rd{readSec, 0};
    timeval wr{writeSec, 0};
    if (::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &rd, sizeof rd) < 0 ||
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &wr, sizeof wr) < 0) {
        return Error{sysError("setsockopt", errno), ErrorKind::Io};
    }
    return {};
}

Result<size_t> Stream::readSome(char* buf, size_t n) {
    Result<size_t> r;
    if (tls_) {
        // Without a time-out set, INT32_MAX milliseconds stand in, close to 25 days.
        r = tls_->read(buf, n, readTimeoutMs_ > 0 ? readTimeoutMs_ : INT32_MAX);
    } else {
        long got = readRetry(fd_.get(), buf, n);
        if (got >= 0)
            r.value = static_cast<size_t>(got);
        else
            r.err = plainError(errno, "no data for too long");
    }
    // The end of the stream is a success with 0 bytes and does not count as hearing the peer;
    // silenceHint relies on that.
    if (r.ok() && r.value > 0) heard_ = true;
    return r;
}

Error Stream::writeAll(std::string_view bytes) {
    if (tls_) return tls_->write(bytes, writeTimeoutMs_ > 0 ? writeTimeoutMs_ : INT32_MAX);
    while (!bytes.empty()) {
        ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
        // Interrupted before any byte was taken, so the same bytes are offered again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return plainError(errno, "took nothing for too long");
        // A write may take only part, so the loop goes on with the rest.
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

// Works on the socket alone and takes no lock of the session, so it also wakes a TLS reader
// waiting in poll.
void Stream::shutdownRead() {
    (void)::shutdown(fd_.get(), SHUT_RD);
}

void Stream::shutdownBoth() {
    (void)::shutdown(fd_.get(), SHUT_RDWR);
}

std::string Stream::silenceHint() const {
    if (tls_ || heard_) return "";
    std::string s = "; nothing came back: is it a TLS port? (then give ";
    s += words_.prefix;
    s += "-tls)";
    return s;
}
