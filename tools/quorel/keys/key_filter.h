#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/options.h"
#include "wire/hash_slot.h"

// Which keys and databases are copied, and where each database lands on the target.
class KeyFilter {
  public:
    // The copy's source is --from: its checkpoints are the tool's own keys.
    explicit KeyFilter(const SyncOptions& o);
    // Another name the copy's checkpoints may carry (a verification of a whole source cluster
    // knows every master's).
    void addSource(std::string source) { sources_.push_back(std::move(source)); }
    bool dbPasses(int64_t db) const { return !filterdb_ || *filterdb_ == db; }
    // The tool's own keys by their exact names (isOwnKeyOf one of the sources) never pass.
    bool keyPasses(std::string_view key) const;
    // True for the tool's own keys of the copy's sources.
    bool isOwn(std::string_view key) const;
    // The prefix and slot filters alone.
    bool namePasses(std::string_view key) const;
    int64_t targetDb(int64_t db) const { return targetdb_ ? *targetdb_ : db; }
    // True when databases are filtered or mapped, so a database a command names needs mapping.
    bool mapsDbs() const { return filterdb_.has_value() || targetdb_.has_value(); }
    // True when some key could be refused, so commands need their keys looked at.
    bool filtersKeys() const { return !prefixes_.empty() || !slots_.empty(); }

  private:
    std::optional<int64_t> filterdb_;
    std::optional<int64_t> targetdb_;
    std::vector<std::string> prefixes_;
    std::vector<bool> slots_;  // indexed by slot; empty = every slot
    std::vector<std::string> sources_;
};
