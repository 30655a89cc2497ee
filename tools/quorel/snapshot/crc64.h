#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// The server's CRC-64 (Jones polynomial, reflected, no final xor) as used by its snapshot
// trailer and DUMP payloads. Incremental: crc64(crc64(0, a), b) == crc64(0, a + b).
uint64_t crc64(uint64_t crc, const void* data, size_t n);
inline uint64_t crc64(uint64_t crc, std::string_view s) {
    return crc64(crc, s.data(), s.size());
}
