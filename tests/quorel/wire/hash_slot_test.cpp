#include "wire/hash_slot.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "escape.h"

// Each slot as a cluster-mode redis-server 7.0 answered CLUSTER KEYSLOT for the key.
TEST(QuorelHashSlot, KnownSlots) {
    EXPECT_EQ(crc16Xmodem("123456789"), 0x31C3);
    using namespace std::string_literals;
    struct Case {
        std::string key;
        int slot;
    } cases[] = {
        {"", 0},
        {"foo", 12182},
        {"hello", 866},
        {"123456789", 12739},
        {"user:1000", 1649},
        {"user1000", 3443},
        {"{user1000}.following", 3443},
        {"{user1000}.followers", 3443},
        {"foo{bar}", 5061},  // tag at the end
        {"bar", 5061},
        {"x{foo}y{bar}", 12182},  // the first tag counts
        {"{}", 15257},            // an empty tag hashes the whole key
        {"{}foo", 9500},
        {"foo{}{bar}", 8363},
        {"foo{bar", 15278},  // unclosed: the whole key
        {"{", 4092},
        {"}", 12090},
        {"foo{{bar}}zap", 4015},  // nested: the tag runs to the first closing brace
        {"{bar", 4015},
        {"{a{b}c}", 13340},
        {"a{b", 13340},
        {"}a{b}", 3300},
        {"\0\xff"s, 7920},
        {"bin\0\xff{t}"s, 15891},
        {"\xff{\0\x01}"s, 4129},
        {"{t5}", 8811},
    };
    for (const auto& c : cases) EXPECT_EQ(keyHashSlot(c.key), c.slot) << printable(c.key);
}
