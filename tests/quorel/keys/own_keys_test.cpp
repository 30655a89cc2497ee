#include "keys/own_keys.h"

#include <gtest/gtest.h>

#include <string>

#include "keys/key_filter.h"
#include "wire/hash_slot.h"

// No user's key can be the checkpoint, and neither a copy nor verify passes it on.
TEST(QuorelOwnKeys, CheckpointIsTheToolsOwn) {
    std::string key = checkpointKey("10.0.0.9:6379");
    EXPECT_EQ(key, std::string("\0quorel:ckpt:10.0.0.9:6379", 26));
    EXPECT_TRUE(isInternalKey(key));
    SyncOptions o;
    EXPECT_FALSE(KeyFilter(o).keyPasses(key));
}
