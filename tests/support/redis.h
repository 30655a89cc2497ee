#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/proc.h"

// A real redis-server on a free loopback port, its standard error in dir()/stderr.log; stopped
// (and its files removed) on destruction.
class RedisServer {
  public:
    // TLS only (no plain port), with certificates of makeTestCerts(): dir/ca.crt and
    // dir/<cert>.crt/.key; a cluster node also speaks TLS on its bus and to its master.
    struct Tls {
        std::string dir;
        std::string cert = "server";
        bool authClients = false;  // tls-auth-clients: a client must show a certificate
    };
    struct Options {
        bool cluster = false;
        std::string password;            // requirepass
        std::vector<std::string> extra;  // further "--name value" words
        std::string binary;              // the redis-server to run; empty = the one on PATH
        std::optional<Tls> tls = std::nullopt;
    };

    // nullptr on failure, with the reason in *why.
    static std::unique_ptr<RedisServer> start(const Options& opts, std::string* why);
    ~RedisServer();
    RedisServer(const RedisServer&) = delete;
    RedisServer& operator=(const RedisServer&) = delete;

    int port() const { return port_; }
    std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
    const std::string& dir() const { return dir_; }
    pid_t pid() const { return proc_ ? proc_->pid() : -1; }

    // redis-cli against this server (with -a when it has a password, over TLS with the test
    // client certificate when it serves TLS); its standard output.
    std::string cli(const std::vector<std::string>& args) const;
    // Stops the server now (SIGTERM, then SIGKILL) and reaps it.
    void stop();
    // Starts it again on the same port and directory (after stop() or a SHUTDOWN), with the
    // same options; true once it answers PING.
    bool restart(std::string* why);

  private:
    RedisServer() = default;
    int port_ = 0;
    bool waitUp(std::string* why);
    std::unique_ptr<BackgroundProcess> proc_;
    std::vector<std::string> args_;
    std::string dir_;
    std::string password_;
    std::optional<Tls> tls_;
};

// The redis-cli words that reach a server of tls (nothing when it is empty): the test's own
// administration, which checks no certificate.
std::vector<std::string> cliTlsWords(const std::optional<RedisServer::Tls>& tls);

// A real Redis Cluster: masters with replicasPerMaster replicas each, cluster_state:ok.
class RedisCluster {
  public:
    // extra: further "--name value" words for every node (a later word wins over the default).
    static std::unique_ptr<RedisCluster> start(
        int masters, int replicasPerMaster, std::string* why,
        const std::vector<std::string>& extra = {},
        const std::optional<RedisServer::Tls>& tls = std::nullopt);
    std::vector<std::unique_ptr<RedisServer>> nodes;
    std::string seedAddr() const { return nodes.at(0)->addr(); }
    // CLUSTER NODES as the seed node answers it.
    std::string clusterNodes() const { return nodes.at(0)->cli({"cluster", "nodes"}); }
};

// The server of another release: Redis "7.2", "7.4", "8.0", or Valkey "valkey-8.1",
// "valkey-9.1". $QUOREL_REDIS_7_2, $QUOREL_REDIS_7_4, $QUOREL_REDIS_8_0, $QUOREL_VALKEY_8_1 or
// $QUOREL_VALKEY_9_1 first, then what
// ../shared/redis-src/build.sh left in build/ of the source tree (build/redis-8.0.6/,
// build/valkey-9.1.2/, ...); empty when none of them is there.
std::string newerRedisServer(const std::string& version);

// A loopback port that is free now (and whose +10000 cluster-bus port is free too).
int freePort();
