#include "status/status_server.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <httplib.h>

#include <string>

#include "status/metrics.h"

Result<std::unique_ptr<StatusServer>> StatusServer::start(int port, const Stats& stats,
                                                          std::string shard) {
    std::unique_ptr<StatusServer> s(new StatusServer());
    s->server_ = std::make_unique<httplib::Server>();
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
