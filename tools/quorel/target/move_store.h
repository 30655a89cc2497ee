#pragma once

#include <map>
#include <optional>
#include <string>

#include "cli/access.h"
#include "result.h"
#include "target/move_record.h"
#include "wire/resp_conn.h"

// The records of every shard's copy in the moves key of the target, on a connection of its
// own: to a cluster target it follows the key to the master that serves it.
class MoveStore {
  public:
    MoveStore(std::string target, PeerAccess access)
        : seed_(std::move(target)), access_(std::move(access)) {}

    [[nodiscard]] Error put(const std::string& shard, const MoveRecord& r);
    Result<std::optional<MoveRecord>> get(const std::string& shard);
    // Every record; one that cannot be read is left out and named in unread.
    Result<std::map<std::string, MoveRecord>> all(std::string* unread = nullptr);

  private:
    Result<Reply> call(std::initializer_list<std::string_view> args);

    std::string seed_;
    PeerAccess access_;
    std::string addr_;  // where the key was found last
    std::optional<RespConn> conn_;
};
