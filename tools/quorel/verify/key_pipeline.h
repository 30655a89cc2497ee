#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "resp.h"
#include "result.h"
#include "verify/target_router.h"
#include "verify/value_compare.h"
#include "wire/resp_conn.h"

// Reads keys' DUMP and PTTL from the source and the target at once, pipelined deep on both,
// and hands each key's two sides to a judge, in the order the keys were added. How many keys
// are in flight shrinks when values are large, so what servers queue for us stays bounded.
class KeyPipeline {
  public:
    using Judge = std::function<void(std::string_view key, const KeySide& src, const KeySide& dst)>;

    // The most keys in flight: two commands each on either side. The window starts small
    // and grows while replies stay small.
    static constexpr size_t kMaxWindow = 2048;
    static constexpr size_t kStartWindow = 16;

    KeyPipeline(RespConn& source, TargetRouter& target, Judge judge);

    // Queues key; may first take the replies of keys added earlier.
    [[nodiscard]] Error add(std::string_view key);
    // Takes every outstanding reply; afterwards nothing is in flight.
    [[nodiscard]] Error finish();

  private:
    struct Slot {
        std::string key;  // capacity kept, so steady running allocates nothing
        RespConn* target = nullptr;
    };

    [[nodiscard]] Error flush();
    [[nodiscard]] Error completeOldest();
    [[nodiscard]] Error readSource(KeySide& side);
    [[nodiscard]] Error readTarget(const Slot& s, KeySide& side);
    void adapt(size_t replyBytes);

    RespConn& source_;
    TargetRouter& target_;
    Judge judge_;
    std::vector<Slot> ring_;
    size_t head_ = 0;   // oldest key in flight
    size_t count_ = 0;  // keys in flight
    size_t window_ = kStartWindow;
    double replyEstimate_ = 0;  // bytes of a key's two DUMP replies
    Reply srcDump_, srcTtl_, dstDump_, dstTtl_;
};
