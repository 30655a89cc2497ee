#include "support/redis.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include "support/proc.h"

extern char** environ;

namespace {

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

bool waitReap(pid_t pid, int ms) {
    for (int i = 0; i < ms / 10; ++i) {
        int st;
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace

int freePort() {
    static std::mt19937 rng(
        static_cast<unsigned>(getpid()) ^
        static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::uniform_int_distribution<int> dist(20000, 39999);
    for (int i = 0; i < 1000; ++i) {
        int p = dist(rng);
        if (portFree(p) && portFree(p + 10000)) return p;
    }
    return 0;
}

std::unique_ptr<RedisServer> RedisServer::start(const Options& opts, std::string* why) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        std::unique_ptr<RedisServer> s(new RedisServer());
        s->port_ = freePort();
        s->password_ = opts.password;
        char tmpl[] = "/tmp/shardherd-redis-XXXXXX";
        if (!mkdtemp(tmpl)) {
            if (why) *why = "mkdtemp failed";
            return nullptr;
        }
        s->dir_ = tmpl;

        std::vector<std::string> args = {"redis-server",
                                         "--port",
                                         std::to_string(s->port_),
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
            args.insert(args.end(),
                        {"--requirepass", opts.password, "--masterauth", opts.password});
        }
        args.insert(args.end(), opts.extra.begin(), opts.extra.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        int rc = posix_spawnp(&s->pid_, "redis-server", &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) {
            s->pid_ = -1;
            if (why) *why = std::string("spawn redis-server: ") + std::strerror(rc);
            return nullptr;
        }
        for (int i = 0; i < 100; ++i) {
            int st;
            if (waitpid(s->pid_, &st, WNOHANG) == s->pid_) {
                s->pid_ = -1;  // died (lost the port race): try another port
                break;
            }
            if (s->cli({"ping"}).rfind("PONG", 0) == 0) return s;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (why) *why = "redis-server did not come up: " + readText(s->dir_ + "/redis.log");
    }
    return nullptr;
}

std::string RedisServer::cli(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"redis-cli", "-h", "127.0.0.1", "-p", std::to_string(port_)};
    if (!password_.empty()) argv.insert(argv.end(), {"--no-auth-warning", "-a", password_});
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess(argv, "", {}, 30).out;
}

void RedisServer::stop() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        if (!waitReap(pid_, 5000)) {
            kill(pid_, SIGKILL);
            waitReap(pid_, 5000);
        }
        pid_ = -1;
    }
}

RedisServer::~RedisServer() {
    stop();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::unique_ptr<RedisCluster> RedisCluster::start(int masters, int replicasPerMaster,
                                                  std::string* why) {
    auto c = std::make_unique<RedisCluster>();
    int total = masters * (1 + replicasPerMaster);
    for (int i = 0; i < total; ++i) {
        RedisServer::Options o;
        o.cluster = true;
        auto s = RedisServer::start(o, why);
        if (!s) return nullptr;
        c->nodes.push_back(std::move(s));
    }
    std::vector<std::string> argv = {"redis-cli", "--cluster", "create"};
    for (auto& n : c->nodes) argv.push_back(n->addr());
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
