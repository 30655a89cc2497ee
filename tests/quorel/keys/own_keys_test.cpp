#include "keys/own_keys.h"

#include <gtest/gtest.h>

#include <string>

#include "escape.h"
#include "keys/key_filter.h"
#include "wire/hash_slot.h"

namespace {

using Kind = OwnKeyName::Kind;

std::string own(std::string_view rest) {
    return std::string(kOwnKeyPrefix) + std::string(rest);
}

}  // namespace

// The tool's names are known by their exact shape; any other name is a user's key, however
// much of the tool's prefix it shares.
TEST(QuorelOwnKeys, NamesAreKnownByTheirExactShape) {
    const std::string tag = std::to_string(tagOfSlot(keyHashSlot("user:1")));
    struct Case {
        std::string name;
        Kind kind;
        std::string source;
    } cases[] = {
        {checkpointKey("10.0.0.9:6379"), Kind::Checkpoint, "10.0.0.9:6379"},
        {checkpointKey("[::1]:7000"), Kind::Checkpoint, "[::1]:7000"},
        {checkpointKey("db.example:7000"), Kind::Checkpoint, "db.example:7000"},
        {slotCheckpointKey("10.0.0.1:7000", 0), Kind::SlotCheckpoint, "10.0.0.1:7000"},
        {slotCheckpointKey("10.0.0.1:7000", 16383), Kind::SlotCheckpoint, "10.0.0.1:7000"},
        {temporaryKey("user:1"), Kind::Temporary, ""},
        {temporaryKey(std::string("bin\0\xff", 5)), Kind::Temporary, ""},
        {own("user-data"), Kind::User, ""},
        {own("ckpt:"), Kind::User, ""},
        {own("ckpt:no-port"), Kind::User, ""},
        {own("ckpt:host:99999"), Kind::User, ""},
        {own("ckpt:host name:1"), Kind::User, ""},
        {own("ckpt:host:1\n"), Kind::User, ""},
        // A tag that lands in the slot but is not the one the tool picks for it.
        {own("ckpt:{" + std::to_string(tagOfSlot(5) + 100000) + "}:h:1"), Kind::User, ""},
        {own("ckpt:{0" + std::to_string(tagOfSlot(5)) + "}:h:1"), Kind::User, ""},
        {own("ckpt:{}:h:1"), Kind::User, ""},
        {own("ckpt:{x}:h:1"), Kind::User, ""},
        {own("tmp:{" + tag + "}:user:2"), Kind::User, ""},
        {own("tmp:{" + tag + "}user:1"), Kind::User, ""},
        {own("tmp:user:1"), Kind::User, ""},
        {"quorel:ckpt:10.0.0.9:6379", Kind::User, ""},
        {std::string("\0quorel", 7), Kind::User, ""},
        {"", Kind::User, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(printable(c.name));
        OwnKeyName n = parseOwnKeyName(c.name);
        EXPECT_EQ(n.kind, c.kind);
        EXPECT_EQ(n.source, c.source);
        // The slot a slot checkpoint or a temporary key names is the one it lies in.
        if (c.kind == Kind::SlotCheckpoint || c.kind == Kind::Temporary) {
            EXPECT_EQ(n.slot, keyHashSlot(c.name));
        }
    }
    EXPECT_EQ(parseOwnKeyName(temporaryKey("user:1")).key, "user:1");
    EXPECT_EQ(parseOwnKeyName(slotCheckpointKey("h:1", 777)).slot, 777);
}

// A copy passes over its own checkpoints and every temporary key; another source's
// checkpoint and a user key with the tool's prefix go like any key.
TEST(QuorelOwnKeys, TheCopyPassesOverItsOwnKeysOnly) {
    SyncOptions o;
    o.from = "10.0.0.1:7000";
    KeyFilter f(o);
    EXPECT_FALSE(f.keyPasses(checkpointKey("10.0.0.1:7000")));
    EXPECT_FALSE(f.keyPasses(slotCheckpointKey("10.0.0.1:7000", 42)));
    EXPECT_FALSE(f.keyPasses(temporaryKey("k")));
    EXPECT_TRUE(f.keyPasses(checkpointKey("10.0.0.2:7000")));
    EXPECT_TRUE(f.keyPasses(slotCheckpointKey("10.0.0.2:7000", 42)));
    EXPECT_TRUE(f.keyPasses(own("user-data")));
    f.addSource("10.0.0.2:7000");
    EXPECT_FALSE(f.keyPasses(slotCheckpointKey("10.0.0.2:7000", 42)));
}
