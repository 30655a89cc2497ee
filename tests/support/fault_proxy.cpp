/*
 * Relays TCP between local clients and one upstream, with a thread per connection, while a test
 * switches faults on and off. start() binds the listener and launches acceptLoop(), which gives
 * each client to a forward() worker along with the generation current at that moment. Control
 * calls only set atomics that the workers read again each round, so a fault takes hold shortly
 * after the call returns, not before.
 */
#include "support/fault_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "host_port.h"

namespace {

// How long any one wait inside the proxy may last before it looks at its flags again.
constexpr int kPollMs = 20;

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A peer that stops reading must not hold a forwarding thread forever.
void boundWrites(const Fd& fd) {
    timeval tv{5, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // Without this, small chunks could be merged before sending, which would blur the pace of a
    // trickle.
    int one = 1;
    setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Fd connectUpstream(const std::string& addr) {
    auto hp = splitHostPort(addr);
    if (!hp.ok()) return Fd();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(hp.value.port);
    // No name lookup happens here: the host must be a numeric IPv4 address, and anything else
    // gives an invalid Fd.
    if (inet_pton(AF_INET, hp.value.host.c_str(), &a.sin_addr) != 1) return Fd();
    Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid() || connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        return Fd();
    }
    return fd;
}

}  // namespace

std::unique_ptr<FaultProxy> FaultProxy::start(const std::string& upstream, std::string* why) {
    // A side that closes while the proxy forwards to it must show as EPIPE on the write, not
    // end the whole test process.
    ::signal(SIGPIPE, SIG_IGN);
    std::unique_ptr<FaultProxy> p(new FaultProxy());
    p->upstream_ = upstream;
    p->listener_ = Fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    setsockopt(p->listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Port 0 lets the kernel pick a free port; getsockname() below writes the chosen one back into
    // a.
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    if (!p->listener_.valid() ||
        bind(p->listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(p->listener_.get(), 64) != 0 ||
        getsockname(p->listener_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (why) *why = sysError("fault proxy listener", errno);
        return nullptr;
    }
    p->port_ = ntohs(a.sin_port);
    // Started last, once the listener is ready. The raw pointer holds because the destructor joins
    // this thread before the object goes away.
    p->acceptor_ = std::thread([raw = p.get()] { raw->acceptLoop(); });
    return p;
}

FaultProxy::~FaultProxy() {
    stopping_ = true;
    // The acceptor goes first, since it alone adds to workers_. Workers never take mu_, so joining
    // them under the lock cannot deadlock.
    if (acceptor_.joinable()) acceptor_.join();
    std::lock_guard lock(mu_);
    for (auto& t : workers_) t.join();
}

void FaultProxy::cut() {
    // Running workers hold the older number and leave their loop; connections accepted from now on
    // carry the new one.
    generation_.fetch_add(1);
}

void FaultProxy::stall() {
    mode_ = Mode::Stall;
}

void FaultProxy::trickle(size_t bytes, std::chrono::milliseconds period) {
    // A cap of 0 would make the read return 0, which forward() takes for a closed connection.
    trickleBytes_ = bytes == 0 ? 1 : bytes;
    tricklePeriodMs_ = static_cast<int>(period.count());
    // Set after the amounts, so a worker that sees this Trickle also sees its settings.
    mode_ = Mode::Trickle;
}

void FaultProxy::resume() {
    mode_ = Mode::Pass;
}

void FaultProxy::acceptLoop() {
    while (!stopping_) {
        pollfd p{listener_.get(), POLLIN, 0};
        if (poll(&p, 1, kPollMs) <= 0) continue;
        Fd client(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        // While refusing, the accepted socket is dropped here and not counted in accepted_.
        if (!client.valid() || refusing_) continue;
        accepted_.fetch_add(1);
        std::lock_guard lock(mu_);
        // The generation is taken here, not in the new thread, so a cut() before the worker gets
        // going still ends this connection.
        workers_.emplace_back([this, c = std::move(client), g = generation_.load()]() mutable {
            forward(std::move(c), g);
        });
    }
}

// Copies bytes both ways until either side closes, the connection is cut or the proxy stops;
// returning closes both sockets.
void FaultProxy::forward(Fd client, unsigned generation) {
    Fd up = connectUpstream(upstream_);
    if (!up.valid()) return;
    boundWrites(client);
    boundWrites(up);
    pollfd fds[2] = {{client.get(), POLLIN, 0}, {up.get(), POLLIN, 0}};
    const int other[2] = {up.get(), client.get()};
    char buf[64 * 1024];
    while (!stopping_ && generation_ == generation) {
        Mode mode = mode_;
        // Nothing is read while stalled: bytes pile up in the kernel's buffers, and a close by
        // either side goes unnoticed until forwarding resumes.
        if (mode == Mode::Stall) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
            continue;
        }
        if (poll(fds, 2, kPollMs) <= 0) continue;
        size_t cap =
            mode == Mode::Trickle ? std::min(sizeof buf, trickleBytes_.load()) : sizeof buf;
        for (int i = 0; i < 2; ++i) {
            // Hang-ups and errors also go to the read, whose result then ends the connection.
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            long n = readRetry(fds[i].fd, buf, cap);
            if (n <= 0) return;
            if (generation_ != generation) return;  // cut while reading: drop what came
            if (writeAll(other[i], std::string_view(buf, static_cast<size_t>(n)))) return;
        }
        if (mode == Mode::Trickle) {
            std::this_thread::sleep_for(std::chrono::milliseconds(tricklePeriodMs_.load()));
        }
    }
}
