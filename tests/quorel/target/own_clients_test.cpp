#include "target/own_clients.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

// A run's copying connections carry the source and the run: a new run ends every other run's
// (those of a release without runs too), a run that lost its target ends only its own, and
// other clients, or another source's whose address only begins alike, are left alone.
TEST(QuorelOwnClients, CopyingConnectionsByName) {
    const std::string a = "abcdef0123456789", b = "0123456789abcdef";
    EXPECT_EQ(copyClientName("10.0.0.9:6379", a), "quorel-copy-10.0.0.9:6379-" + a);
    EXPECT_EQ(copyClientName("host with space\n:1", a), "quorel-copy-host_with_space_:1-" + a);
    std::string list =
        "id=3 addr=127.0.0.1:50000 laddr=127.0.0.1:6379 fd=8 name= age=9 db=0 cmd=client|list\n"
        "id=7 addr=127.0.0.1:50002 fd=9 name=quorel-copy-10.0.0.9:6379-" +
        a +
        " age=3 db=0\n"
        "id=8 addr=127.0.0.1:50004 fd=10 name=quorel-copy-10.0.0.9:63790-" +
        b +
        " age=3 db=0\n"
        "id=9 addr=127.0.0.1:50005 fd=10 name=quorel-copy-10.0.0.9:6379-" +
        b +
        " age=3 db=0\n"
        "id=10 addr=127.0.0.1:50007 fd=12 name=quorel-copy-10.0.0.9:6379 age=8 db=0\n"
        "id=12 addr=127.0.0.1:50006 fd=11 name=quorel-copy-10.0.0.9:6379-" +
        a + " age=0 db=2\r\n";
    using Which = CopyClients::Which;
    EXPECT_EQ(copyingClients(list, "10.0.0.9:6379", {Which::AllBut, a}),
              (std::vector<std::string>{"9", "10"}));
    EXPECT_EQ(copyingClients(list, "10.0.0.9:6379", {Which::Only, a}),
              (std::vector<std::string>{"7", "12"}));
    EXPECT_TRUE(copyingClients("", "10.0.0.9:6379", {Which::AllBut, a}).empty());
    EXPECT_TRUE(
        copyingClients("name=quorel-copy-10.0.0.9:6379-" + b, "10.0.0.9:6379", {Which::AllBut, a})
            .empty())
        << "no id, nothing to end";
}

// Every source's copying connections, for cutover and cleanup: the source and the run out of
// the name, whatever the source; other names, and one without a run, are none.
TEST(QuorelOwnClients, EverySourcesCopies) {
    const std::string a = "abcdef0123456789";
    const std::string list = "id=3 addr=127.0.0.1:50000 fd=8 name=quorel-copy-10.0.0.9:6379-" + a +
                             " age=9\n"
                             "id=4 addr=127.0.0.1:50001 fd=9 name=quorel-copy-[::1]:7000-" +
                             a +
                             " age=1\r\n"
                             "id=5 name=quorel-copy-host_with_space_:1-" +
                             a +
                             "\n"
                             "id=6 name=quorel-copy-10.0.0.9:6379 age=2\n"
                             "id=7 name=quorel-copy-10.0.0.9:6379-ABCDEF0123456789\n"
                             "id=8 name=app-quorel-copy-10.0.0.9:6379-" +
                             a + "\nid=9 name=\n";
    auto copies = listCopyingClients(list);
    ASSERT_EQ(copies.size(), 3u);
    EXPECT_EQ(copies[0].id, "3");
    EXPECT_EQ(copies[0].source, "10.0.0.9:6379");
    EXPECT_EQ(copies[0].runId, a);
    EXPECT_EQ(copies[1].source, "[::1]:7000");
    EXPECT_TRUE(copiesFrom(copies[0], "10.0.0.9:6379"));
    EXPECT_FALSE(copiesFrom(copies[0], "10.0.0.9:63790"));
    EXPECT_TRUE(copiesFrom(copies[1], "[::1]:7000"));
    EXPECT_TRUE(copiesFrom(copies[2], "host with space\n:1")) << "named as copyClientName names it";
}

TEST(QuorelOwnClients, RunIdsDiffer) {
    std::set<std::string> ids;
    for (int i = 0; i < 100; ++i) {
        std::string id = newRunId();
        EXPECT_EQ(id.size(), 16u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 100u);
}
