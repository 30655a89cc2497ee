#pragma once

#include <memory>
#include <string>
#include <thread>

#include "result.h"
#include "status/stats.h"

namespace httplib {
class Server;
}

// Serves GET /stats as JSON and GET /metrics in the Prometheus text format, labelled with the
// shard's source address, on 127.0.0.1:<port> from a thread of its own.
class StatusServer {
  public:
    static Result<std::unique_ptr<StatusServer>> start(int port, const Stats& stats,
                                                       std::string shard);
    ~StatusServer();
    StatusServer(const StatusServer&) = delete;
    StatusServer& operator=(const StatusServer&) = delete;

  private:
    StatusServer() = default;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
};
