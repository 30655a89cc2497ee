#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"
#include "wire/resp_conn.h"

// The keys a target holds that the source does not: the other direction of a verification.

// The names of the keys the source showed, as 64-bit hashes of (target database, name): 8 bytes
// a key. A collision could hide one key only on the target, at odds of about n^2 / 2^65.
class SourceKeySet {
  public:
    void add(int64_t targetDb, std::string_view key) { hashes_.push_back(hashOf(targetDb, key)); }
    // Once every key is added.
    void seal();
    bool contains(int64_t targetDb, std::string_view key) const;
    size_t size() const { return hashes_.size(); }

  private:
    static uint64_t hashOf(int64_t db, std::string_view key);
    std::vector<uint64_t> hashes_;
};

// Every key of the servers behind conns, each walked with SCAN at the same time (the next page
// asked for before this one is handled); onKey sees every key, a key SCAN returns twice twice.
using KeyVisitor = std::function<Error(size_t conn, std::string_view key)>;
[[nodiscard]] Error scanKeys(const std::vector<RespConn*>& conns, const KeyVisitor& onKey);

// Whether each of keys exists on c (EXISTS, pipelined), in keys' order. A redirect (the node no
// longer serves the key's slot) counts as present: such a key is nobody's to report.
[[nodiscard]] Error existsEach(RespConn& c, const std::vector<std::string>& keys,
                               std::vector<bool>& present);

// The databases an INFO keyspace answer lists ("db3:keys=..." lines).
std::vector<int64_t> keyspaceDbs(std::string_view info);
