#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "options.h"

// CRC16-XMODEM, the checksum cluster hash slots are made of.
uint16_t crc16Xmodem(std::string_view data);
// The cluster hash slot of a key, honouring a non-empty {hash tag}.
int keyHashSlot(std::string_view key);

// Which keys and databases are copied, and where each database lands on the target.
class KeyFilter {
  public:
    explicit KeyFilter(const SyncOptions& o);
    bool dbPasses(int64_t db) const { return !filterdb_ || *filterdb_ == db; }
    // The tool's own keys (isInternalKey) never pass.
    bool keyPasses(std::string_view key) const;
    int64_t targetDb(int64_t db) const { return targetdb_ ? *targetdb_ : db; }
    // True when some key could be refused, so commands need their keys looked at.
    bool filtersKeys() const { return !prefixes_.empty() || !slots_.empty(); }

  private:
    std::optional<int64_t> filterdb_;
    std::optional<int64_t> targetdb_;
    std::vector<std::string> prefixes_;
    std::vector<bool> slots_;  // indexed by slot; empty = every slot
};
