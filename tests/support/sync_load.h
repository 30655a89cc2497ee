#pragma once

// What the fault tests of the sync tool share: a steady write load of commands that are wrong
// when applied twice or not at all, the source's and the tool's counters, the tool run in the
// background, and the final check that the target equals the source.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "resp.h"
#include "support/eventually.h"
#include "support/proc.h"
#include "support/redis.h"
#include "support/resp_client.h"
#include "support/tool.h"
#include "wire/resp_conn.h"
#include "wire/slot_map.h"

using namespace std::chrono_literals;

// A steady write load of commands that are wrong when applied twice or not at all (INCR,
// LPUSH, APPEND, and transactions of them), on keys of one hash tag. It finds the tag's
// master again when its node goes away (any node's MOVED, or the next node that answers).
class WriteLoad {
  public:
    WriteLoad(std::vector<std::string> nodes, std::string tag)
        : nodes_(std::move(nodes)), tag_(std::move(tag)) {
        thread_ = std::thread([this] { run(); });
    }
    ~WriteLoad() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    int64_t done() const { return done_; }
    // The INCRs of the counter the source acknowledged: what the counter must read everywhere.
    int64_t incrs() const { return incrs_; }
    // Sends nothing more until resume(); true once no command is in flight.
    bool hold() {
        held_ = true;
        return eventually([&] { return parked_.load(); }, 10s);
    }
    void resume() { held_ = false; }
    // Waits until at least n more commands have gone through.
    bool advance(int64_t n, std::chrono::milliseconds limit = 20s) {
        int64_t from = done_;
        return eventually([&] { return done_ >= from + n; }, limit);
    }

  private:
    void run() {
        size_t at = 0;
        RespConn conn;
        for (int64_t i = 0; !stop_; ++i) {
            parked_ = held_.load();
            if (parked_) {
                std::this_thread::sleep_for(5ms);
                continue;
            }
            if (!conn.valid()) {
                auto c = RespConn::open(addr_.empty() ? nodes_[at++ % nodes_.size()] : addr_,
                                        "load", {{}, 500, 2});
                addr_.clear();
                if (!c.ok()) {
                    std::this_thread::sleep_for(50ms);
                    continue;
                }
                conn = std::move(c.value);
            }
            if (!step(conn, i)) {
                conn = RespConn();
                std::this_thread::sleep_for(20ms);
            }
            std::this_thread::sleep_for(2ms);
        }
    }

    // False when the connection should be dropped: lost, or the keys live elsewhere.
    bool step(RespConn& conn, int64_t i) {
        auto k = [&](const char* name) { return "{" + tag_ + "}:" + name; };
        std::string n = std::to_string(i);
        std::string field = "k";
        field += std::to_string(i % 200);
        std::vector<std::vector<std::string>> cmds = {{"INCR", k("counter")},
                                                      {"LPUSH", k("list"), n},
                                                      {"APPEND", k("str"), n + ","},
                                                      {"SET", "{" + tag_ + "}:" + field, n}};
        if (i % 5 == 0) {
            cmds.insert(cmds.end(), {{"MULTI"},
                                     {"INCR", k("tx")},
                                     {"RPUSH", k("txlist"), n},
                                     {"APPEND", k("txstr"), n},
                                     {"EXEC"}});
        }
        if (i % 7 == 0)
            cmds.push_back({"DEL", "{" + tag_ + "}:k" + std::to_string((i + 100) % 200)});
        for (const auto& c : cmds) {
            switch (c.size()) {
                case 1:
                    conn.append({c[0]});
                    break;
                case 2:
                    conn.append({c[0], c[1]});
                    break;
                default:
                    conn.append({c[0], c[1], c[2]});
                    break;
            }
        }
        if (conn.flush()) return false;
        bool keep = true;
        for (size_t j = 0; j < cmds.size(); ++j) {
            Reply r;
            if (conn.read(r)) return false;
            if (auto to = parseRedirect(r.str, "127.0.0.1"); r.isError() && to.ok()) {
                addr_ = to.value.addr;
                keep = false;
            } else if (!r.isError()) {
                ++done_;
                if (j == 0) ++incrs_;
            }
        }
        return keep;
    }

    std::vector<std::string> nodes_;
    std::string tag_;
    std::string addr_;  // where a redirect points, for the next connection
    std::atomic<bool> stop_{false};
    std::atomic<bool> held_{false}, parked_{false};
    std::atomic<int64_t> done_{0};
    std::atomic<int64_t> incrs_{0};
    std::thread thread_;
};

inline std::string infoOf(const std::string& addr, const std::string& section) {
    return RespClient(addr).call({"INFO", section}).str;
}

inline int64_t infoNumber(const std::string& info, const std::string& name) {
    std::string v(infoField(info, name));
    return v.empty() ? -1 : std::stoll(v);
}

// The JSON number after "name": in a /stats document; -1 when absent.
inline int64_t statNumber(const std::string& json, const std::string& name) {
    std::string key = "\"" + name + "\":";
    size_t at = json.find(key);
    if (at == std::string::npos) return -1;
    const char first = json[at + key.size()];
    if (!std::isdigit(static_cast<unsigned char>(first)) && first != '-') return -1;
    return std::stoll(json.substr(at + key.size()));
}

inline size_t linesWith(const std::string& log, const std::string& text) {
    size_t n = 0;
    std::stringstream ss(log);
    for (std::string l; std::getline(ss, l);) n += l.find(text) != std::string::npos;
    return n;
}

struct SyncCounters {
    int64_t full = 0, partial = 0;
};

inline SyncCounters countersOf(const std::string& addr) {
    std::string info = infoOf(addr, "stats");
    return {infoNumber(info, "sync_full"), infoNumber(info, "sync_partial_ok")};
}

// Some keys of tag on the node at addr, count of them of size bytes each, which the snapshot
// cannot compress away.
inline void preload(const std::string& addr, const std::string& tag, int count, size_t size) {
    RespClient c(addr);
    uint64_t x = 88172645463325252ULL;
    for (int i = 0; i < count; i += 500) {
        std::vector<std::string> mset = {"MSET"};
        for (int j = i; j < std::min(count, i + 500); ++j) {
            mset.push_back("{" + tag + "}:pre" + std::to_string(j));
            std::string v(size, ' ');
            for (char& ch : v) {
                x ^= x << 13, x ^= x >> 7, x ^= x << 17;
                ch = static_cast<char>(x);
            }
            mset.push_back(std::move(v));
        }
        c.call(mset);
    }
}

// The tool's options for the PSYNC handshake, which the fault tests use unless a case says
// otherwise.
inline const std::vector<std::string> kPsync = {"--psync"};

// Once the load has stopped: the tool has taken everything the source wrote, and the target
// holds what the source holds, by `quorel verify`.
inline void expectDrainedAndEqual(Tool& tool, const std::string& source,
                                  const std::string& target) {
    EXPECT_TRUE(eventually(
        [&] {
            return statNumber(tool.stats(), "repl_offset") ==
                   infoNumber(infoOf(source, "replication"), "master_repl_offset");
        },
        30s))
        << tool.stats() << "\n"
        << infoOf(source, "replication") << tool.proc->log();
    ProcResult v =
        runProcess({QUOREL_BIN, "verify", "--from=" + source, "--target=" + target}, "", {}, 120);
    EXPECT_EQ(v.status, 0) << v.err << "\n" << tool.proc->log();
}

inline std::unique_ptr<RedisServer> startServer(std::vector<std::string> extra = {}) {
    std::string why;
    RedisServer::Options o;
    o.extra = {"--repl-diskless-sync-delay", "0"};
    o.extra.insert(o.extra.end(), extra.begin(), extra.end());
    auto s = RedisServer::start(o, &why);
    EXPECT_TRUE(s) << why;
    return s;
}
