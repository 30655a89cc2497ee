#pragma once

#include <cstdint>
#include <string_view>

constexpr int kClusterSlots = 16384;

// CRC16-XMODEM, the checksum cluster hash slots are made of.
uint16_t crc16Xmodem(std::string_view data);
// The cluster hash slot of a key, honouring a non-empty {hash tag}.
int keyHashSlot(std::string_view key);
