#include "launcher.h"

#include "command.h"
#include "log.h"
#include "numbers.h"
#include "result.h"
#include "runner.h"
#include "source.h"

#include <pthread.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

namespace {

// A task needs little stack (one read buffer and short texts), and hundreds may live at once.
constexpr size_t kTaskStack = 256 * 1024;

struct ShardTask {
    Context& ctx;
    const ParamMap& paramMaps;
    std::shared_ptr<Node> addr;
};

// Records the shard as ended and gives its slot back if the runner has not, in that order, so
// that a finished Wait always sees the shard's final status.
void finishShard(Context& ctx, const std::string& key, bool result, bool& slotReleased) {
    {
        std::lock_guard<std::mutex> lock(ctx.statusMutex);
        ctx.syncStatuses[key] = result;
    }
    if (!slotReleased) {
        ctx.parallelPool->Done();
        slotReleased = true;
    }
}

void* shardTaskMain(void* arg) {
    std::unique_ptr<ShardTask> task(static_cast<ShardTask*>(arg));
    bool slotReleased = false;
    auto [fromAddr, result] = syncOne(task->ctx, task->paramMaps, *task->addr, slotReleased);
    finishShard(task->ctx, fromAddr, result, slotReleased);
    return nullptr;
}

// Runs the shard's task on a detached thread of its own; the task may live as long as the
// process.
Error startShardTask(Context& ctx, const ParamMap& paramMaps, std::shared_ptr<Node> addr) {
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr)) return Error{sysError("pthread_attr_init", rc)};
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, kTaskStack);
    auto task = std::make_unique<ShardTask>(ShardTask{ctx, paramMaps, std::move(addr)});
    pthread_t tid;
    int rc = pthread_create(&tid, &attr, shardTaskMain, task.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) return Error{sysError("pthread_create", rc)};
    task.release();  // the thread owns it now
    return {};
}

}  // namespace

std::pair<std::string, bool> syncOne(Context& ctx, const ParamMap& paramMaps, const Node& addr,
                                     bool& slotReleased) {
    CmdParam cmd = constructCmdParam(paramMaps, addr, ctx);
    bool result = execCommand(ctx, cmd.syncOneCmdStr, cmd.fromAddr, cmd.logfile, slotReleased);
    return {cmd.fromAddr, result};
}

Error syncData(Context& ctx, const ParamMap& paramMaps, const ShardList& sourceAddrLists) {
    std::string parallel = hasText(paramMaps, "--sync-parallel")
                               ? textOf(paramMaps, "--sync-parallel")
                               : std::string("1");
    Result<int64_t> n = parseInt64(parallel);
    if (!n.ok()) return Error{"parse --sync-parallel failed, " + n.err.msg};
    ctx.parallelPool = std::make_unique<pool>(n.value);

    for (const std::shared_ptr<Node>& addr : sourceAddrLists) {
        std::string key = mappingAddr(ctx, addr->Addr, false);
        {
            std::lock_guard<std::mutex> lock(ctx.statusMutex);
            ctx.syncStatuses[key] = true;
        }
        ctx.parallelPool->Add(1);
        if (Error e = startShardTask(ctx, paramMaps, addr)) {
            // Without a thread the shard cannot run: it ends here like a shard whose command
            // could not be run.
            logVerbatim("[FROM:" + key + "]run command error, " + e.msg);
            bool slotReleased = false;
            finishShard(ctx, key, false, slotReleased);
        }
#ifndef SHARDHERD_BENCH_BUILD
        std::this_thread::sleep_for(std::chrono::seconds(1));
#endif
    }
    ctx.parallelPool->Wait();
    return {};
}

void printSummary(Context& ctx) {
    std::lock_guard<std::mutex> lock(ctx.statusMutex);
    int rdbFinish = 0;
    int rdbFail = 0;
    for (const auto& [key, running] : ctx.syncStatuses) {
        if (running) {
            logVerbatim(key + " is sync is finished, syncing incremental data");
            ++rdbFinish;
        } else {
            logVerbatim(key + " is sync is failed");
            ++rdbFail;
        }
    }
    logf("there are %d shard needed to sync, %d is finished , %d is failed. please check... ",
         static_cast<int>(ctx.syncStatuses.size()), rdbFinish, rdbFail);
}
