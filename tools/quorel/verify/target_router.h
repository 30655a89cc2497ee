#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"
#include "wire/resp_conn.h"
#include "wire/slot_map.h"

// Where reads of a key go on a target: its one node, or, when the target is a cluster, the
// master serving the key's hash slot, with MOVED (the slot map is read again) and ASK
// followed. Pipelined connections are opened on first use, one per node.
class TargetRouter {
  public:
    // Connects to addr and finds out whether it runs in cluster mode (INFO cluster); for a
    // cluster, reads its slot map.
    static Result<std::unique_ptr<TargetRouter>> open(const std::string& addr,
                                                      const RespConn::Options& opts);

    bool cluster() const { return cluster_; }
    const std::string& addr() const { return addr_; }
    // The nodes that hold the target's keys: every master of a cluster, else the one node.
    std::vector<std::string> nodes() const {
        return cluster_ ? map_.masters() : std::vector<std::string>{addr_};
    }
    const RespConn::Options& options() const { return opts_; }
    // Makes db current on a standalone target; a cluster has only database 0. Nothing may be
    // in flight.
    [[nodiscard]] Error select(int64_t db);
    // The pipelined connection that serves key.
    [[nodiscard]] Result<RespConn*> connFor(std::string_view key);
    // Writes what is queued on every pipelined connection.
    [[nodiscard]] Error flush();
    // Reads key's DUMP and PTTL again as the redirect r says, on connections of their own
    // (the pipelined ones hold other keys' replies).
    [[nodiscard]] Error follow(std::string_view key, Redirect r, Reply& dump, Reply& pttl);

  private:
    using Pool = std::map<std::string, std::unique_ptr<RespConn>>;
    [[nodiscard]] Result<RespConn*> connect(Pool& pool, const std::string& addr);
    [[nodiscard]] Error useMap(SlotMap map);

    std::string addr_;
    RespConn::Options opts_;
    bool cluster_ = false;
    SlotMap map_;
    Pool pipes_;
    Pool side_;
    std::vector<RespConn*> byMaster_;  // pipes by index into map_.masters(); null until used
    RespConn* single_ = nullptr;
};
