/*
 * Decides which keys are copied. keyPasses() turns away internal keys first, then applies the
 * prefix list and the slot table, hashing the key only when a slot table exists.
 */
#include "filter.h"

#include "internal_key.h"

uint16_t crc16Xmodem(std::string_view data) {
    uint16_t crc = 0;
    for (unsigned char b : data) {
        // Each byte enters at the top of the register, and bits leave from the high end.
        crc ^= static_cast<uint16_t>(b << 8);
        for (int i = 0; i < 8; ++i) {
            crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                                 : static_cast<uint16_t>(crc << 1);
        }
    }
    return crc;
}

int keyHashSlot(std::string_view key) {
    size_t open = key.find('{');
    if (open != std::string_view::npos) {
        size_t close = key.find('}', open + 1);
        // Only the first brace pair counts. {user}.a and {user}.b both hash user, while a{}{b} is
        // hashed whole because its first pair is empty.
        if (close != std::string_view::npos && close != open + 1) {
            key = key.substr(open + 1, close - open - 1);
        }
    }
    return crc16Xmodem(key) & 0x3FFF;
}

KeyFilter::KeyFilter(const SyncOptions& o)
    : filterdb_(o.filterdb), targetdb_(o.targetdb), prefixes_(o.filterkey) {
    if (!o.filterslots.empty()) {
        // Once slots are given the table is no longer empty, so if all the numbers are out of
        // range no key passes.
        slots_.assign(16384, false);
        // Numbers above 16383 name no slot and so match no key.
        for (uint16_t s : o.filterslots) {
            if (s < 16384) slots_[s] = true;
        }
    }
}

bool KeyFilter::keyPasses(std::string_view key) const {
    if (isInternalKey(key)) return false;
    if (!prefixes_.empty()) {
        bool any = false;
        for (const auto& p : prefixes_) {
            // substr shortens itself for keys shorter than the prefix, which then simply do not
            // match.
            if (key.substr(0, p.size()) == p) {
                any = true;
                break;
            }
        }
        if (!any) return false;
    }
    return slots_.empty() || slots_[static_cast<size_t>(keyHashSlot(key))];
}
