#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "copy/key_copy.h"
#include "keys/key_filter.h"
#include "result.h"
#include "snapshot/payload_compat.h"
#include "source/replica.h"
#include "status/stats.h"
#include "target/target_writer.h"

// One full copy: the snapshot that follows on a replica link, every key filtered, adapted to
// the target's format and handed to the key copy, function libraries loaded; at its end, once
// every key is answered, the stream's start recorded on the target.
class SnapshotCopy {
  public:
    SnapshotCopy(TargetWriter& target, KeyCopy& keys, PayloadAdapter& adapter,
                 const KeyFilter& filter, Stats& stats)
        : target_(target), keys_(keys), adapter_(adapter), filter_(filter), stats_(stats) {}

    // Copies the snapshot on link, from source (named in errors). start is where the stream
    // after it starts as +FULLRESYNC named it; after SYNC, which names nothing, the snapshot's
    // own fields fill it in. The first full copy writes the done marker, a later one says it
    // in other words. Returns the snapshot's bytes.
    [[nodiscard]] Result<uint64_t> copy(ReplicaLink& link, const std::string& source,
                                        StreamStart& start,
                                        std::chrono::steady_clock::time_point began,
                                        bool firstCopy);

  private:
    [[nodiscard]] Error parse(ByteSource& src, StreamStart& start);
    [[nodiscard]] Error copyKey(RdbEntry& e);
    bool wanted(int64_t sourceDb, std::string_view key);

    TargetWriter& target_;
    KeyCopy& keys_;
    PayloadAdapter& adapter_;
    const KeyFilter& filter_;
    Stats& stats_;
};
