#include "status/request_gate.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// New connections not yet looked at by the gate's thread, at most; more are closed at once.
constexpr size_t kMaxIncoming = 64;

bool headComplete(const std::string& head) {
    return head.find("\r\n\r\n") != std::string::npos;
}

}  // namespace

RequestGate::RequestGate(Limits limits, std::function<void(Ready)> ready)
    : limits_(limits), ready_(std::move(ready)) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        wakeRead_ = Fd(fds[0]);
        wakeWrite_ = Fd(fds[1]);
    }
    thread_ = std::thread([this] { run(); });
}

RequestGate::~RequestGate() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
}

size_t RequestGate::capFor(size_t openFiles) {
    return std::clamp<size_t>(openFiles / 4, 16, 256);
}

void RequestGate::wake() {
    char b = 1;
    // A full pipe already wakes the thread.
    (void)!::write(wakeWrite_.get(), &b, 1);
}

void RequestGate::admit(Fd sock) {
    (void)::fcntl(sock.get(), F_SETFD, FD_CLOEXEC);
    {
        std::lock_guard lock(mu_);
        if (stopping_ || incoming_.size() >= kMaxIncoming) return;  // closed on the way out
        incoming_.push_back(std::move(sock));
        ++held_;
    }
    wake();
}

void RequestGate::release() {
    std::lock_guard lock(mu_);
    if (held_ > 0) --held_;
}

size_t RequestGate::held() const {
    std::lock_guard lock(mu_);
    return held_;
}

RequestGate::Outcome RequestGate::take(Waiting& w) {
    char buf[2048];
    ssize_t n;
    do {
        n = ::recv(w.sock.get(), buf, sizeof buf, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Outcome::Waits;
    if (n <= 0) return Outcome::Closed;
    w.head.append(buf, static_cast<size_t>(n));
    if (headComplete(w.head)) {
        ready_({std::move(w.sock), std::move(w.head)});
        return Outcome::Handed;
    }
    return w.head.size() < limits_.maxHeadBytes ? Outcome::Waits : Outcome::Closed;
}

// New connections join the waiting ones; the oldest give way past the cap, so that a flood of
// idle connections cannot keep a client that sends its request at once from being answered;
// those past their time go. False once the gate stops.
bool RequestGate::intake() {
    size_t dropped = 0;
    {
        std::lock_guard lock(mu_);
        if (stopping_) return false;
        for (auto& s : incoming_)
            waiting_.push_back({std::move(s), {}, Clock::now() + limits_.headTime});
        incoming_.clear();
        while (held_ - dropped > limits_.maxConnections && !waiting_.empty()) {
            waiting_.pop_front();
            ++dropped;
        }
    }
    const auto now = Clock::now();
    auto late = [&](const Waiting& w) { return w.until <= now; };
    dropped += static_cast<size_t>(std::erase_if(waiting_, late));
    for (size_t i = 0; i < dropped; ++i) release();
    return true;
}

// Until the first waiting connection's time is up, at most a second.
int RequestGate::pollTimeoutMs() const {
    if (waiting_.empty()) return 1000;
    auto first =
        std::min_element(waiting_.begin(), waiting_.end(), [](const Waiting& a, const Waiting& b) {
            return a.until < b.until;
        })->until;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(first - Clock::now()).count();
    return static_cast<int>(std::clamp<int64_t>(ms + 1, 1, 1000));
}

void RequestGate::run() {
    std::vector<pollfd> fds;
    std::deque<Waiting> kept;
    while (intake()) {
        fds.assign(1, pollfd{wakeRead_.get(), POLLIN, 0});
        for (const auto& w : waiting_) fds.push_back({w.sock.get(), POLLIN, 0});
        if (::poll(fds.data(), fds.size(), pollTimeoutMs()) < 0 && errno != EINTR) return;
        if (fds[0].revents) {
            char drain[256];
            while (::read(wakeRead_.get(), drain, sizeof drain) > 0) {
            }
        }
        kept.clear();
        for (size_t i = 0; i < waiting_.size(); ++i) {
            Outcome o = fds[i + 1].revents ? take(waiting_[i]) : Outcome::Waits;
            if (o == Outcome::Waits) kept.push_back(std::move(waiting_[i]));
            if (o == Outcome::Closed) release();
        }
        waiting_.swap(kept);
    }
}
