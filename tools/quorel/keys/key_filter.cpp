#include "keys/key_filter.h"

#include "keys/own_keys.h"

KeyFilter::KeyFilter(const SyncOptions& o)
    : filterdb_(o.filterdb), targetdb_(o.targetdb), prefixes_(o.filterkey), sources_{o.from} {
    if (!o.filterslots.empty()) {
        slots_.assign(kClusterSlots, false);
        // Numbers above 16383 name no slot and so match no key.
        for (uint16_t s : o.filterslots) {
            if (s < kClusterSlots) slots_[s] = true;
        }
    }
}

bool KeyFilter::keyPasses(std::string_view key) const {
    return !isOwn(key) && namePasses(key);
}

bool KeyFilter::isOwn(std::string_view key) const {
    // Every one of the tool's names begins with a NUL: the common case costs one comparison.
    if (key.empty() || key[0] != '\0') return false;
    const OwnKeyName n = parseOwnKeyName(key);
    if (n.kind == OwnKeyName::Kind::Temporary) return true;
    for (const std::string& s : sources_)
        if (isOwnKeyOf(n, s)) return true;
    return false;
}

bool KeyFilter::namePasses(std::string_view key) const {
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
