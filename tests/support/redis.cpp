/*
 * Runs real redis-server processes for tests, singly or joined into a cluster. RedisServer::start
 * picks a port, makes a temporary directory, builds the argument list and spawns the process, then
 * waitUp polls it through cli until it answers. Port, directory, password and TLS settings stay in
 * the object, so cli and restart reach the same server later. RedisCluster::start brings up each
 * node by that same route, joins them with redis-cli, and returns only once the nodes agree on the
 * membership and the replicas are in sync. Destroying a server object stops its process and then
 * deletes its directory.
 */
#include "support/redis.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <thread>

#include "support/proc.h"

namespace {

// Probes by binding and closing at once, so the answer holds only for that moment: another process
// may take the port before the server binds it. RedisServer::start copes by trying again with a
// new port. A failure to get a socket counts as not free.
bool portFree(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

}  // namespace

// The version must match a table entry exactly; an unknown one gives the empty string. A path from
// the environment that is not executable is passed over, and the one in the source tree is tried
// next.
std::string newerRedisServer(const std::string& version) {
    struct Build {
        const char* version;
        const char* env;
        const char* inTree;
    };
    static const Build kBuilds[] = {
        {"7.2", "QUOREL_REDIS_7_2", "/build/redis-7.2.6/redis-server"},
        {"7.4", "QUOREL_REDIS_7_4", "/build/redis-7.4.1/redis-server"},
        {"8.0", "QUOREL_REDIS_8_0", "/build/redis-8.0.6/redis-server"},
        {"valkey-8.1", "QUOREL_VALKEY_8_1", "/build/valkey-8.1.1/valkey-server"},
        {"valkey-9.1", "QUOREL_VALKEY_9_1", "/build/valkey-9.1.2/valkey-server"},
    };
    for (const Build& b : kBuilds) {
        if (version != b.version) continue;
        std::vector<std::string> candidates;
        if (const char* e = std::getenv(b.env)) candidates.emplace_back(e);
        candidates.push_back(std::string(SHARDHERD_SOURCE_DIR) + b.inTree);
        for (const auto& path : candidates)
            if (access(path.c_str(), X_OK) == 0) return path;
    }
    return "";
}

int freePort() {
    // Seeded from the process ID and the clock so that test processes running side by side draw
    // different ports. The generator is shared by all calls in this process and is not locked.
    static std::mt19937 rng(
        static_cast<unsigned>(getpid()) ^
        static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    // The top of the range keeps p + 10000 at 49999 or less, a valid port. Bus ports from 30000 to
    // 39999 fall inside the range of client ports, so one server's bus can occupy another's
    // candidate; hence both are probed.
    std::uniform_int_distribution<int> dist(20000, 39999);
    for (int i = 0; i < 1000; ++i) {
        int p = dist(rng);
        if (portFree(p) && portFree(p + 10000)) return p;
    }
    // No free pair in 1000 draws.
    return 0;
}

// Only a server that fails to come up is retried, up to five times, each time with a fresh port
// and directory; a failed mkdtemp or spawn returns at once. A discarded attempt cleans up through
// the destructor of s. *why may keep the reason of an earlier attempt even when a later one
// succeeds, so judge by the returned pointer.
std::unique_ptr<RedisServer> RedisServer::start(const Options& opts, std::string* why) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        // The constructor is private, so make_unique cannot reach it.
        std::unique_ptr<RedisServer> s(new RedisServer());
        s->port_ = freePort();
        s->password_ = opts.password;
        // A writable array, because mkdtemp replaces the X's in place.
        char tmpl[] = "/tmp/shardherd-redis-XXXXXX";
        if (!mkdtemp(tmpl)) {
            if (why) *why = "mkdtemp failed";
            return nullptr;
        }
        s->dir_ = tmpl;

        s->tls_ = opts.tls;
        // Port 0 turns the plain listener off under TLS; port_ then goes to --tls-port below, so
        // port() and addr() are right in both cases.
        std::vector<std::string> args = {opts.binary.empty() ? "redis-server" : opts.binary,
                                         "--port",
                                         opts.tls ? "0" : std::to_string(s->port_),
                                         "--bind",
                                         "127.0.0.1",
                                         "--save",
                                         "",
                                         "--appendonly",
                                         "no",
                                         "--dir",
                                         s->dir_,
                                         "--daemonize",
                                         "no",
                                         "--logfile",
                                         s->dir_ + "/redis.log",
                                         "--protected-mode",
                                         "no"};
        if (opts.cluster) {
            args.insert(args.end(), {"--cluster-enabled", "yes", "--cluster-config-file",
                                     s->dir_ + "/nodes.conf", "--cluster-node-timeout", "5000"});
        }
        if (!opts.password.empty()) {
            // The same password serves as masterauth, so a replica can log in to a master that has
            // it as well.
            args.insert(args.end(),
                        {"--requirepass", opts.password, "--masterauth", opts.password});
        }
        if (opts.tls) {
            const std::string& d = opts.tls->dir;
            args.insert(args.end(),
                        {"--tls-port", std::to_string(s->port_), "--tls-cert-file",
                         d + "/" + opts.tls->cert + ".crt", "--tls-key-file",
                         d + "/" + opts.tls->cert + ".key", "--tls-ca-cert-file", d + "/ca.crt",
                         "--tls-auth-clients", opts.tls->authClients ? "yes" : "no",
                         "--tls-client-cert-file", d + "/client.crt", "--tls-client-key-file",
                         d + "/client.key", "--tls-replication", "yes"});
            if (opts.cluster) args.insert(args.end(), {"--tls-cluster", "yes"});
        }
        args.insert(args.end(), opts.extra.begin(), opts.extra.end());
        s->args_ = args;
        try {
            s->proc_ = std::make_unique<BackgroundProcess>(args, s->dir_);
        } catch (const std::exception& e) {
            if (why) *why = e.what();
            return nullptr;
        }
        // Died (lost the port race): try another port.
        if (s->waitUp(why)) return s;
    }
    return nullptr;
}

// Sleeps add up to 10 seconds (200 times 50 ms), plus the time of the pings. A process that has
// exited ends the wait early. An error reply to the ping does not start with PONG and is simply
// polled again. The log is read on failure, while the directory still exists.
bool RedisServer::waitUp(std::string* why) {
    for (int i = 0; i < 200; ++i) {
        if (!proc_->running()) break;
        if (cli({"ping"}).rfind("PONG", 0) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (why) *why = "redis-server did not come up: " + readText(dir_ + "/redis.log");
    return false;
}

// stop() must come first: the new process is created before the assignment drops the old object,
// and both use the same port and directory. Unlike start, this never switches to another port.
bool RedisServer::restart(std::string* why) {
    stop();
    try {
        proc_ = std::make_unique<BackgroundProcess>(args_, dir_);
    } catch (const std::exception& e) {
        if (why) *why = e.what();
        return false;
    }
    return waitUp(why);
}

std::string RedisServer::cli(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"redis-cli", "-h", "127.0.0.1", "-p", std::to_string(port_)};
    std::vector<std::string> tls = cliTlsWords(tls_);
    argv.insert(argv.end(), tls.begin(), tls.end());
    // Options have to precede the command words, since redis-cli stops reading options at the
    // first word that is not one.
    if (!password_.empty()) argv.insert(argv.end(), {"--no-auth-warning", "-a", password_});
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess(argv, "", {}, 30).out;
}

void RedisServer::stop() {
    if (proc_) proc_->stop();
}

// The process is stopped before its directory goes, so it cannot write there during the removal.
// The error_code overload keeps a failed removal from throwing out of the destructor.
RedisServer::~RedisServer() {
    stop();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::vector<std::string> cliTlsWords(const std::optional<RedisServer::Tls>& tls) {
    if (!tls) return {};
    return {"--tls",  "--insecure",
            "--cert", tls->dir + "/client.crt",
            "--key",  tls->dir + "/client.key"};
}

std::unique_ptr<RedisCluster> RedisCluster::start(int masters, int replicasPerMaster,
                                                  std::string* why,
                                                  const std::vector<std::string>& extra,
                                                  const std::optional<RedisServer::Tls>& tls) {
    auto c = std::make_unique<RedisCluster>();
    // For example, 3 masters with 1 replica each make 3 * (1 + 1) = 6 servers. On any failure
    // below, dropping c stops those already started.
    int total = masters * (1 + replicasPerMaster);
    for (int i = 0; i < total; ++i) {
        RedisServer::Options o;
        o.cluster = true;
        o.extra = extra;
        o.tls = tls;
        auto s = RedisServer::start(o, why);
        if (!s) return nullptr;
        c->nodes.push_back(std::move(s));
    }
    std::vector<std::string> argv = {"redis-cli", "--cluster", "create"};
    std::vector<std::string> tlsWords = cliTlsWords(tls);
    argv.insert(argv.begin() + 1, tlsWords.begin(), tlsWords.end());
    for (auto& n : c->nodes) argv.push_back(n->addr());
    // --cluster-yes accepts the proposed slot layout, which redis-cli would otherwise ask about.
    argv.insert(argv.end(),
                {"--cluster-replicas", std::to_string(replicasPerMaster), "--cluster-yes"});
    ProcResult r = runProcess(argv, "", {}, 120);
    if (r.status != 0) {
        if (why) *why = "cluster create failed: " + r.out + r.err;
        return nullptr;
    }
    // Every node must agree the cluster is healthy and know about every other node.
    for (int i = 0; i < 600; ++i) {
        bool ok = true;
        for (auto& n : c->nodes) {
            std::string info = n->cli({"cluster", "info"});
            std::string nodes = n->cli({"cluster", "nodes"});
            // CLUSTER NODES prints one line per known node, the answering one included, so each
            // node of a 3 + 3 cluster must show 6. A peer still in handshake has a line too, hence
            // the separate test for it.
            size_t lines = 0;
            for (char ch : nodes) lines += ch == '\n';
            if (info.find("cluster_state:ok") == std::string::npos ||
                lines != static_cast<size_t>(total) ||
                nodes.find("handshake") != std::string::npos) {
                ok = false;
                break;
            }
        }
        if (ok) {
            // Replicas must also have finished their first sync before tests rely on them.
            bool synced = true;
            for (auto& n : c->nodes) {
                std::string info = n->cli({"info", "replication"});
                // Masters pass this check untested; only a replica reports the state of its link
                // to a master.
                if (info.find("role:slave") != std::string::npos &&
                    info.find("master_link_status:up") == std::string::npos) {
                    synced = false;
                }
            }
            if (synced) return c;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (why) *why = "cluster did not reach cluster_state:ok";
    return nullptr;
}
