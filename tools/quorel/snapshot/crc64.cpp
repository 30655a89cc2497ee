#include "snapshot/crc64.h"

#include <array>
#include <bit>
#include <cstring>

namespace {

constexpr uint64_t kPolyReflected = 0x95AC9329AC4BC9B5ULL;

using Tables = std::array<std::array<uint64_t, 256>, 8>;

// Slice-by-8 tables: t[0] is the plain byte table, t[k][n] advances t[k-1][n] by one zero byte.
constexpr Tables makeTables() {
    Tables t{};
    for (uint64_t n = 0; n < 256; ++n) {
        uint64_t c = n;
        for (int i = 0; i < 8; ++i) c = (c & 1) ? (c >> 1) ^ kPolyReflected : c >> 1;
        t[0][n] = c;
    }
    for (size_t k = 1; k < 8; ++k)
        for (size_t n = 0; n < 256; ++n) t[k][n] = t[0][t[k - 1][n] & 0xFF] ^ (t[k - 1][n] >> 8);
    return t;
}

constexpr Tables kTables = makeTables();

}  // namespace

uint64_t crc64(uint64_t crc, const void* data, size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    const auto& t = kTables;
    while (n >= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
        crc ^= w;
        crc = t[7][crc & 0xFF] ^ t[6][(crc >> 8) & 0xFF] ^ t[5][(crc >> 16) & 0xFF] ^
              t[4][(crc >> 24) & 0xFF] ^ t[3][(crc >> 32) & 0xFF] ^ t[2][(crc >> 40) & 0xFF] ^
              t[1][(crc >> 48) & 0xFF] ^ t[0][crc >> 56];
        p += 8;
        n -= 8;
    }
    while (n--) crc = t[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    return crc;
}
