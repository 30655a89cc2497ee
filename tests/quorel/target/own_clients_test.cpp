#include "target/own_clients.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// An earlier run's copying connection is found by its name to be ended before the checkpoint
// is read; other clients, and names that only begin alike, are left alone.
TEST(QuorelOwnClients, EarlierCopyingConnectionsByName) {
    std::string name = copyClientName("10.0.0.9:6379");
    EXPECT_EQ(name, "quorel-copy-10.0.0.9:6379");
    EXPECT_EQ(copyClientName("host with space\n:1"), "quorel-copy-host_with_space_:1");
    std::string list =
        "id=3 addr=127.0.0.1:50000 laddr=127.0.0.1:6379 fd=8 name= age=9 db=0 cmd=client|list\n"
        "id=7 addr=127.0.0.1:50002 laddr=127.0.0.1:6379 fd=9 name=quorel-copy-10.0.0.9:6379 "
        "age=3 db=0 cmd=exec\n"
        "id=8 addr=127.0.0.1:50004 fd=10 name=quorel-copy-10.0.0.9:63790 age=3 db=0\n"
        "id=12 addr=127.0.0.1:50006 fd=11 name=quorel-copy-10.0.0.9:6379 age=0 db=2\r\n";
    EXPECT_EQ(clientsNamed(list, name), (std::vector<std::string>{"7", "12"}));
    EXPECT_TRUE(clientsNamed("", name).empty());
    EXPECT_TRUE(clientsNamed("name=" + name, name).empty()) << "no id, nothing to end";
}
