/*
 * Runs a small RESP server on a background thread that the constructor starts and the destructor
 * joins. serve() waits on the listening socket and a wake pipe, then passes one accepted
 * connection at a time to serveClient(), which collects bytes, cuts whole commands out of them,
 * records each one and writes back the handler's answer. closeClient() and the destructor set a
 * flag under mu_ and then write to the pipe, so a waiting poll returns at once. The handler runs
 * on the server thread without mu_ held.
 */
#include "support/resp_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "resp.h"

namespace {

// Every poll here gives up after this long, so a stuck peer cannot hang a test for good.
constexpr int kPollMs = 200;

// Takes the commands (arrays of bulk strings) whole at the front of buf; false on bytes
// that are no command.
bool takeCommands(std::string& buf, std::vector<RespPeer::Command>& out) {
    size_t pos = 0;
    for (;;) {
        Reply r;
        auto used = parseReply(std::string_view(buf).substr(pos), r);
        if (!used.ok() || (used.value > 0 && r.type != Reply::Type::Array)) return false;
        if (used.value == 0) break;
        pos += used.value;
        RespPeer::Command cmd;
        for (const Reply& e : r.elements) cmd.push_back(e.str);
        out.push_back(std::move(cmd));
    }
    // An unfinished command stays in buf for the next read to complete. With a whole 14-byte PING
    // array followed by "*1\r\n", 14 bytes go and 4 remain.
    buf.erase(0, pos);
    return true;
}

}  // namespace

RespPeer::RespPeer(Handler handler) : handler_(std::move(handler)) {
    listener_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // sin_port stays 0, so bind picks a free port and getsockname writes it back into sa.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    int p[2];
    if (!listener_.valid() ||
        ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listener_.get(), 4) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0 ||
        ::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw std::runtime_error(sysError("fake RESP peer", errno));
    }
    port_ = ntohs(sa.sin_port);
    wakeRead_ = Fd(p[0]);
    wakeWrite_ = Fd(p[1]);
    // Started last, because serve() uses the listener, the pipe and the flags straight away.
    thread_ = std::thread([this] { serve(); });
}

RespPeer::~RespPeer() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    if (::write(wakeWrite_.get(), "x", 1) < 0) {
        // The pipe is full, so a wake is pending already.
    }
    thread_.join();
}

RespPeer::Handler RespPeer::script(std::vector<std::string> replies,
                                   std::chrono::milliseconds delay) {
    return [replies = std::move(replies), delay](const Command&, size_t index) -> Answer {
        // The index restarts with each connection, so a client that reconnects gets replies[0]
        // again.
        if (index >= replies.size()) return {};
        std::this_thread::sleep_for(delay);
        return {replies[index]};
    };
}

std::vector<RespPeer::Command> RespPeer::commands() const {
    std::lock_guard lock(mu_);
    return commands_;
}

bool RespPeer::waitClientClosed(std::chrono::milliseconds limit) {
    // clientClosed_ is never set back: after one client has closed, later calls return true at
    // once.
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return clientClosed_; });
}

void RespPeer::closeClient() {
    {
        std::lock_guard lock(mu_);
        closeRequested_ = true;
    }
    if (::write(wakeWrite_.get(), "x", 1) < 0) {
        // The pipe is full, so a wake is pending already.
    }
}

// Drains the wake pipe; true when the connection is to end (closeClient or destruction).
bool RespPeer::wakeRequested() {
    char buf[64];
    while (::read(wakeRead_.get(), buf, sizeof buf) > 0) {
    }
    std::lock_guard lock(mu_);
    bool close = stopping_ || closeRequested_;
    // A close request ends one connection at most, while stopping_ stays set for serve() to see.
    closeRequested_ = false;
    return close;
}

void RespPeer::serve() {
    for (;;) {
        {
            std::lock_guard lock(mu_);
            if (stopping_) return;
        }
        pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
        if (::poll(fds, 2, kPollMs) <= 0) continue;
        // Without a client, a close request is used up here and does not carry over to a later
        // connection.
        if (fds[1].revents & POLLIN) (void)wakeRequested();
        if (!(fds[0].revents & POLLIN)) continue;
        Fd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (conn.valid()) serveClient(std::move(conn));
    }
}

void RespPeer::serveClient(Fd conn) {
    std::string buf;
    size_t index = 0;
    for (;;) {
        pollfd fds[2] = {{conn.get(), POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
        if (::poll(fds, 2, kPollMs) <= 0) continue;
        if ((fds[1].revents & POLLIN) && wakeRequested()) return;
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char tmp[65536];
        long n = readRetry(conn.get(), tmp, sizeof tmp);
        if (n <= 0) {
            std::lock_guard lock(mu_);
            clientClosed_ = true;
            changed_.notify_all();
            return;
        }
        buf.append(tmp, static_cast<size_t>(n));
        std::vector<Command> cmds;
        // Returning ends the connection from this side, so clientClosed_ is left alone. Commands
        // parsed ahead of the bad bytes in this round are not recorded.
        if (!takeCommands(buf, cmds)) return;
        for (const Command& cmd : cmds) {
            {
                std::lock_guard lock(mu_);
                // Recorded before the handler runs, so a test that has seen the answer also finds
                // the command in commands().
                commands_.push_back(cmd);
            }
            Answer a = handler_(cmd, index++);
            if (!a.bytes.empty() && writeAll(conn.get(), a.bytes)) return;
            if (a.close) return;
        }
    }
}
