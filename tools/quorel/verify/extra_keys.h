#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "result.h"
#include "wire/resp_conn.h"

// The keys a target holds that the source does not: the other direction of a verification.

// Key names as 64-bit hashes of (target database, name): 8 bytes a key. A collision could hide
// one key only on the target, at odds of about n^2 / 2^65.
class KeyHashes {
  public:
    void add(int64_t db, std::string_view key) { hashes_.push_back(hashOf(db, key)); }
    // Once every key is added: sorted, each once.
    void seal();
    size_t size() const { return hashes_.size(); }
    // The hashes here that other lacks, sorted; both sealed.
    std::vector<uint64_t> without(const KeyHashes& other) const;
    // Whether sorted holds the hash of (db, key).
    static bool among(const std::vector<uint64_t>& sorted, int64_t db, std::string_view key);

  private:
    static uint64_t hashOf(int64_t db, std::string_view key);
    std::vector<uint64_t> hashes_;
};

// Every key of the servers behind conns, each walked with SCAN at the same time (the next page
// asked for before this one is handled); onKey sees every key, a key SCAN returns twice twice.
using KeyVisitor = std::function<Error(size_t conn, std::string_view key)>;
[[nodiscard]] Error scanKeys(const std::vector<RespConn*>& conns, const KeyVisitor& onKey);

// Where and what to read of a target: its nodes (every master of a cluster), the databases
// (a cluster has 0 only), and which keys count.
struct TargetScope {
    std::vector<std::string> nodes;
    RespConn::Options opts;
    bool cluster = false;
    std::vector<int64_t> dbs;
    std::function<bool(std::string_view)> wanted;
};

// Every wanted key of a target in db, on connections of its own; the keys read are counted. An
// error from onKey ends the walk with it.
[[nodiscard]] Error walkTarget(const TargetScope& scope, int64_t db, uint64_t& read,
                               const std::function<Error(std::string_view)>& onKey);

// The target's wanted keys as hashes, walked on a thread of its own while the source's keys
// are compared, so that the other direction costs little more time.
class TargetWalk {
  public:
    explicit TargetWalk(TargetScope scope);
    ~TargetWalk();
    TargetWalk(const TargetWalk&) = delete;
    TargetWalk& operator=(const TargetWalk&) = delete;
    // Waits for the walk; its hashes (sealed) and how many keys it read.
    [[nodiscard]] Error finish(KeyHashes& hashes, uint64_t& read);

  private:
    void run();
    TargetScope scope_;
    std::atomic<bool> stop_{false};  // the verification ended without it
    KeyHashes hashes_;
    uint64_t read_ = 0;
    Error err_;
    std::thread thread_;
};

// Whether each of keys exists on c (EXISTS, pipelined), in keys' order. A redirect (the node no
// longer serves the key's slot) counts as present: such a key is nobody's to report.
[[nodiscard]] Error existsEach(RespConn& c, const std::vector<std::string>& keys,
                               std::vector<bool>& present);

// The databases an INFO keyspace answer lists ("db3:keys=..." lines).
std::vector<int64_t> keyspaceDbs(std::string_view info);
