/*
 * Maps a key to its cluster slot: the hash tag, or the whole key without one, goes through a
 * table-driven CRC16 whose low 14 bits are the slot.
 */
#include "wire/hash_slot.h"

#include <array>

namespace {

// CRC16-XMODEM a byte at a time: every key of a cluster copy goes through it.
constexpr std::array<uint16_t, 256> crcTable() {
    std::array<uint16_t, 256> t{};
    for (unsigned b = 0; b < 256; ++b) {
        uint16_t crc = static_cast<uint16_t>(b << 8);
        for (int i = 0; i < 8; ++i)
            crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                                 : static_cast<uint16_t>(crc << 1);
        t[b] = crc;
    }
    return t;
}
constexpr std::array<uint16_t, 256> kCrcTable = crcTable();

}  // namespace

uint16_t crc16Xmodem(std::string_view data) {
    uint16_t crc = 0;
    for (unsigned char b : data)
        crc = static_cast<uint16_t>((crc << 8) ^ kCrcTable[((crc >> 8) ^ b) & 0xFF]);
    return crc;
}

// The first "{" and the first "}" after it decide: "x{{a}}" hashes "{a", while "{}x" is hashed
// whole.
int keyHashSlot(std::string_view key) {
    size_t open = key.find('{');
    if (open != std::string_view::npos) {
        size_t close = key.find('}', open + 1);
        if (close != std::string_view::npos && close != open + 1) {
            key = key.substr(open + 1, close - open - 1);
        }
    }
    // The mask keeps the slot within 0 to 16383, so it can index kClusterSlots entries.
    return crc16Xmodem(key) & 0x3FFF;
}
