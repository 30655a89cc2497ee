/*
 * Builds filters from sync options and asks them about keys and databases, first with every
 * restriction set, then with default options, which let through whatever is asked and keep the
 * database number.
 */
#include "keys/key_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(QuorelKeyFilter, PrefixesSlotsAndDatabases) {
    SyncOptions o;
    o.filterkey = {"user:", "{order}"};
    // A key must match a prefix and also lie in a listed slot. {order}x and {order}77 share a
    // slot, as only the text in braces is hashed.
    o.filterslots = {static_cast<uint16_t>(keyHashSlot("user:1")),
                     static_cast<uint16_t>(keyHashSlot("{order}x")), 20000};
    o.filterdb = 2;
    o.targetdb = 5;
    KeyFilter f(o);
    EXPECT_TRUE(f.filtersKeys());
    EXPECT_TRUE(f.keyPasses("user:1"));
    EXPECT_FALSE(f.keyPasses("user:2"));  // right prefix, other slot
    EXPECT_TRUE(f.keyPasses("{order}77"));
    EXPECT_FALSE(f.keyPasses("session:1"));
    EXPECT_TRUE(f.dbPasses(2));
    EXPECT_FALSE(f.dbPasses(0));
    EXPECT_EQ(f.targetDb(2), 5);

    KeyFilter all{SyncOptions{}};
    EXPECT_FALSE(all.filtersKeys());
    EXPECT_TRUE(all.keyPasses(std::string("\0\xff", 2)));
    EXPECT_TRUE(all.dbPasses(15));
    EXPECT_EQ(all.targetDb(7), 7);
}
