#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/access.h"
#include "result.h"
#include "target/own_clients.h"
#include "wire/resp_conn.h"
#include "wire/slot_map.h"

// A copying connection of the tool, on the target master that shows it.
struct CopyOnTarget {
    std::string master;
    CopyingClient client;
};

// The target as the end of a migration sees it: its masters (every master of a cluster, else
// the one server), a connection to each, and the copies connected to them.
class TargetNodes {
  public:
    [[nodiscard]] static Result<std::unique_ptr<TargetNodes>> open(const std::string& addr,
                                                                   const PeerAccess& access);

    bool cluster() const { return cluster_; }
    // A cluster's slot map; empty for a standalone target.
    const SlotMap& map() const { return map_; }
    const PeerAccess& access() const { return access_; }
    size_t size() const { return conns_.size(); }
    RespConn& conn(size_t i) { return conns_[i]; }
    // The connection of the master serving key's slot (the one server when standalone).
    RespConn& connFor(std::string_view key);

    // Every copying connection of the tool on every master (CLIENT LIST).
    [[nodiscard]] Result<std::vector<CopyOnTarget>> copies();

  private:
    TargetNodes() = default;
    bool cluster_ = false;
    SlotMap map_;
    PeerAccess access_;
    std::vector<RespConn> conns_;
};

// "quorel-copy-10.0.0.1:7000-<run> on 10.0.9.1:7000, …": the copies named for a message.
std::string describeCopies(const std::vector<CopyOnTarget>& copies, size_t max = 5);
