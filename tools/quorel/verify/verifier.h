#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/options.h"
#include "keys/key_filter.h"
#include "result.h"
#include "verify/diff_report.h"
#include "verify/extra_keys.h"
#include "verify/key_pipeline.h"
#include "verify/target_router.h"
#include "wire/resp_conn.h"
#include "wire/slot_map.h"

// One verification: verify.cpp reads the source's keys on the target, verify_extras.cpp the
// target's keys on the source.
class Verifier {
  public:
    Verifier(const SyncOptions& o, std::vector<std::string> ownSources);
    Result<VerifyResult> run();

  private:
    using Clock = std::chrono::steady_clock;

    // One source node, read over two connections: one walks the keys, one fetches them.
    struct SourceNode {
        std::string addr;
        RespConn scan;
        RespConn fetch;
        std::vector<int64_t> dbs;  // those holding keys
    };

    // verify.cpp
    [[nodiscard]] Error openSources();
    [[nodiscard]] Error learnNames(RespConn& seed, bool inCluster);
    [[nodiscard]] Error openNode(const std::string& addr, bool readOnly);
    [[nodiscard]] Error openTarget();
    [[nodiscard]] Error checkAll();
    [[nodiscard]] Error scanDb(size_t node, int64_t db);
    void dropRepeats();
    [[nodiscard]] Error recheck();
    [[nodiscard]] Error selectDb(size_t node, int64_t db);
    void reportDivergences();
    bool wanted(size_t node, std::string_view key) const;
    void judge(std::string_view key, const KeySide& src, const KeySide& dst);
    // The target database a source database's keys are compared in: database 0 of a cluster.
    int64_t targetDbOf(int64_t sourceDb) const;

    // verify_extras.cpp
    [[nodiscard]] Error startWalk();
    [[nodiscard]] Error findExtras();

    bool inReach(std::string_view targetKey) const;
    std::vector<int64_t> extraDbs(const std::vector<int64_t>& targetDbs) const;
    [[nodiscard]] Error confirmExtras(int64_t db, std::vector<std::string> candidates);
    [[nodiscard]] Error keepNotOnSource(int64_t db, std::vector<std::string>& keys);
    [[nodiscard]] Error dropToolCheckpoints(std::vector<std::string>& keys);
    [[nodiscard]] Error recheckExtras();
    size_t nodeOf(std::string_view key) const;

    const SyncOptions& o_;
    KeyFilter filter_;
    RespConn::Options srcOpts_, dstOpts_;
    std::vector<SourceNode> nodes_;
    SlotMap sourceMap_;            // with --cluster: which node owns which keys
    std::vector<bool> nodeSlots_;  // without it: the slots the one node serves; empty: all
    std::unique_ptr<TargetRouter> target_;
    VerifyResult result_;
    std::vector<KeyDiff> found_;   // this round's, key by key of the source
    std::vector<KeyDiff> extras_;  // this round's keys only on the target
    KeyHashes seen_;               // every source key of the first round
    std::unique_ptr<TargetWalk> walk_;
    std::vector<int64_t> walkDbs_;  // the target's databases walked
    size_t node_ = 0;               // where the keys being judged come from
    int64_t db_ = 0;
    bool firstRound_ = true;
    Clock::time_point start_, lastProgress_;
};
