#include "keys/key_filter.h"

#include "keys/own_keys.h"

KeyFilter::KeyFilter(const SyncOptions& o)
    : filterdb_(o.filterdb), targetdb_(o.targetdb), prefixes_(o.filterkey) {
    if (!o.filterslots.empty()) {
        slots_.assign(kClusterSlots, false);
        // Numbers above 16383 name no slot and so match no key.
        for (uint16_t s : o.filterslots) {
            if (s < kClusterSlots) slots_[s] = true;
        }
    }
}

bool KeyFilter::keyPasses(std::string_view key) const {
    if (isInternalKey(key)) return false;
    if (!prefixes_.empty()) {
        bool any = false;
        for (const auto& p : prefixes_) {
            if (key.substr(0, p.size()) == p) {
                any = true;
                break;
            }
        }
        if (!any) return false;
    }
    return slots_.empty() || slots_[static_cast<size_t>(keyHashSlot(key))];
}
