#include "status/status_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <httplib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "status/metrics.h"
#include "status/request_gate.h"

namespace {

using Clock = std::chrono::steady_clock;

// Threads that answer requests whose head has come whole; each answer is bounded by
// kAnswerTime, so two are enough for a scrape and an operator at once.
constexpr size_t kWorkers = 2;
constexpr std::chrono::milliseconds kAnswerTime{1000};

// Runs each accepted connection's task at once on the accepting thread, where the server only
// hands the socket to the gate.
class InlineQueue : public httplib::TaskQueue {
  public:
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override {}
};

// A connection as the library reads and writes it: the head the gate read first, then the
// socket, every wait ending by one deadline for the whole answer.
class DeadlineStream : public httplib::Stream {
  public:
    DeadlineStream(int sock, std::string head, Clock::time_point until)
        : sock_(sock), head_(std::move(head)), until_(until) {}

    bool is_readable() const override { return pos_ < head_.size() || waitFor(POLLIN); }
    bool is_writable() const override { return waitFor(POLLOUT); }
    ssize_t read(char* ptr, size_t size) override {
        if (pos_ < head_.size()) {
            size_t n = std::min(size, head_.size() - pos_);
            std::memcpy(ptr, head_.data() + pos_, n);
            pos_ += n;
            return static_cast<ssize_t>(n);
        }
        if (!waitFor(POLLIN)) return -1;
        return retry([&] { return ::recv(sock_, ptr, size, MSG_DONTWAIT); });
    }
    ssize_t write(const char* ptr, size_t size) override {
        if (!waitFor(POLLOUT)) return -1;
        return retry([&] { return ::send(sock_, ptr, size, MSG_DONTWAIT | MSG_NOSIGNAL); });
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        address(::getpeername, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        address(::getsockname, ip, port);
    }
    socket_t socket() const override { return sock_; }

  private:
    template <typename F>
    static ssize_t retry(F io) {
        ssize_t n;
        do {
            n = io();
        } while (n < 0 && errno == EINTR);
        return n;
    }
    bool waitFor(short events) const {
        for (;;) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until_ - Clock::now());
            if (left.count() <= 0) return false;
            pollfd p{sock_, events, 0};
            int r = ::poll(&p, 1, static_cast<int>(left.count()));
            if (r > 0) return true;
            if (r == 0 || errno != EINTR) return false;
        }
    }
    void address(int (*get)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        if (get(sock_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET)
            return;
        char text[INET_ADDRSTRLEN] = "";
        ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
        ip = text;
        port = ntohs(a.sin_port);
    }

    int sock_;
    std::string head_;
    size_t pos_ = 0;
    Clock::time_point until_;
};

size_t openFilesLimit() {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return 1024;
    return static_cast<size_t>(r.rlim_cur);
}

}  // namespace

// The library's server with its connections held by the gate until each has sent its request,
// and answered one request each by a small pool, every answer within kAnswerTime.
class GatedServer : public httplib::Server {
  public:
    GatedServer() : pool_(std::make_unique<httplib::ThreadPool>(kWorkers)) {
        new_task_queue = [] { return new InlineQueue; };
        RequestGate::Limits limits;
        limits.maxConnections = RequestGate::capFor(openFilesLimit());
        gate_ = std::make_unique<RequestGate>(limits, [this](RequestGate::Ready r) {
            auto ready = std::make_shared<RequestGate::Ready>(std::move(r));
            pool_->enqueue([this, ready] { answer(*ready); });
        });
        set_payload_max_length(4096);
    }
    ~GatedServer() override {
        // The answers under way end first, each giving its place back to the gate.
        pool_->shutdown();
        gate_.reset();
    }
    GatedServer(const GatedServer&) = delete;
    GatedServer& operator=(const GatedServer&) = delete;

  private:
    bool process_and_close_socket(socket_t sock) override {
        gate_->admit(Fd(sock));
        return true;
    }
    void answer(RequestGate::Ready& r) {
        DeadlineStream strm(r.sock.get(), std::move(r.head), Clock::now() + kAnswerTime);
        bool closed = false;
        (void)process_request(strm, true, closed, nullptr);
        r.sock.reset();
        gate_->release();
    }

    std::unique_ptr<httplib::ThreadPool> pool_;
    std::unique_ptr<RequestGate> gate_;
};

Result<std::unique_ptr<StatusServer>> StatusServer::start(int port, const Stats& stats,
                                                          std::string shard) {
    std::unique_ptr<StatusServer> s(new StatusServer());
    s->server_ = std::make_unique<GatedServer>();
    auto& srv = *s->server_;
    // The library's default shares the port with any other process (SO_REUSEPORT);
    // a second tool on the same port must fail instead.
    srv.set_socket_options([](int sock) {
        int yes = 1;
        (void)setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        (void)fcntl(sock, F_SETFD, FD_CLOEXEC);
    });
    srv.Get("/stats", [&stats](const httplib::Request&, httplib::Response& res) {
        res.set_content(stats.toJson(), "application/json");
    });
    srv.Get("/metrics", [&stats, shard = std::move(shard)](const httplib::Request&,
                                                           httplib::Response& res) {
        res.set_content(renderMetrics(stats, shard), "text/plain; version=0.0.4; charset=utf-8");
    });
    if (!srv.bind_to_port("127.0.0.1", port)) {
        return {nullptr,
                Error{"status server: cannot listen on 127.0.0.1:" + std::to_string(port)}};
    }
    s->thread_ = std::thread([&srv] { srv.listen_after_bind(); });
    return {std::move(s), {}};
}

StatusServer::~StatusServer() {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
}
