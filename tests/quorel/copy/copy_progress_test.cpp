// End to end: a diskless full copy, slowed by a proxy in front of the source, says how far it is
// and how long it still takes, by the source's keys and memory, in its log and in /stats; and
// says that it waits while the source holds its snapshot back.

#include "copy/copy_progress.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/eventually.h"
#include "support/fault_proxy.h"
#include "support/proc.h"
#include "support/redis.h"
#include "support/sync_load.h"
#include "support/tool.h"

namespace {

// The number after "name": in a /stats document, or none for null or absent.
std::optional<double> statOf(const std::string& json, const std::string& name) {
    const std::string key = "\"" + name + "\":";
    const size_t at = json.find(key);
    if (at == std::string::npos || json.compare(at + key.size(), 4, "null") == 0)
        return std::nullopt;
    return std::stod(json.substr(at + key.size()));
}

}  // namespace

TEST(QuorelCopyProgress, DisklessCopyHasAHorizon) {
    std::string why;
    RedisServer::Options o;
    o.extra = {"--repl-diskless-sync", "yes", "--repl-diskless-sync-delay", "3"};
    auto source = RedisServer::start(o, &why);
    ASSERT_TRUE(source) << why;
    auto target = RedisServer::start({}, &why);
    ASSERT_TRUE(target) << why;
    preload(source->addr(), "p", 30000, 200);
    auto proxy = FaultProxy::start(source->addr(), &why);
    ASSERT_TRUE(proxy) << why;
    proxy->trickle(64 * 1024, 100ms);

    Tool tool(proxy->addr(), target->addr());
    EXPECT_TRUE(
        tool.proc->waitFor("for it to start the snapshot (it forks and writes it first, or "
                           "waits its repl-diskless-sync-delay); it holds 30000 keys",
                           1, 20s))
        << tool.proc->log();

    std::string stats;
    EXPECT_TRUE(eventually(
        [&] {
            stats = tool.stats();
            auto done = statOf(stats, "full_copy_done");
            return stats.find("\"phase\":\"full_copy\"") != std::string::npos && done &&
                   *done > 0 && *done < 1 && statOf(stats, "full_copy_seconds_left");
        },
        20s, 100ms))
        << stats << tool.proc->log();
    EXPECT_FALSE(statOf(stats, "snapshot_bytes_total")) << "a diskless copy announces no length";
    EXPECT_EQ(statOf(stats, "source_keys"), 30000);
    EXPECT_GT(statOf(stats, "source_memory_bytes").value_or(0), 30000 * 200);
    EXPECT_NE(stats.find("\"source\":\"" + proxy->addr() + "\""), std::string::npos) << stats;
    EXPECT_NE(stats.find("\"target\":\"" + target->addr() + "\""), std::string::npos) << stats;

    EXPECT_TRUE(tool.proc->waitFor(" left (by the source's 30000 keys and ", 1, 20s))
        << tool.proc->log();
    const std::string log = tool.proc->log();
    const size_t line = log.find("% done, about ");
    ASSERT_NE(line, std::string::npos) << log;
    EXPECT_NE(log.rfind("full sync: ", line), std::string::npos) << log;

    proxy->resume();
    ASSERT_TRUE(tool.proc->waitFor("sync rdb done", 1, 60s)) << tool.proc->log();
    EXPECT_TRUE(eventually([&] { return statOf(tool.stats(), "full_copy_done") == 1.0; }, 10s));
}
