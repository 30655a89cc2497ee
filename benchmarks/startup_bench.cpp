/*
 * Measures two parts of the manager's start: parsing a command line inside this process, and
 * running the real binary until it exits. The second spawns a child per iteration and takes its
 * cost from the resource usage that wait4 returns, so the library's own timing, which includes
 * spawning and waiting, is not the figure to read there.
 */
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cli.h"
#include "support/proc.h"

extern char** environ;

// The parser alone, on a typical full command line.
static void BM_ParseArgs(benchmark::State& state) {
    const std::vector<std::string> args = {"--from=10.0.0.1:7000",
                                           "--target=10.0.1.1:6379",
                                           "--sync-parallel=3",
                                           "--psync",
                                           "--filterkey=a|b",
                                           "-P",
                                           "secret",
                                           "--httpport=17000",
                                           "--rewrite"};
    for (auto _ : state) {
        ParseOutcome o = parseArgs(args);
        benchmark::DoNotOptimize(o);
    }
}
BENCHMARK(BM_ParseArgs)->Unit(benchmark::kMillisecond);

// The whole manager from exec to its first log line (a fatal check, so it exits right there),
// measured as the child's own user+system CPU time.
static void BM_StartupToFirstLogLine(benchmark::State& state) {
    TempDir dir;
    std::vector<std::string> args = {SHARDHERD_BIN, "--fromlist=10.0.0.1:7000", "-t",
                                     "t:1",         "--sync-parallel=3",        "--psync",
                                     "--ncpu=0"};
    std::vector<char*> argv;
    // argv points into the strings of args, so args must neither change nor go away while children
    // are being spawned.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    double cpuMs = 0;
    for (auto _ : state) {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        // File actions run in the child before exec, so a relative SHARDHERD_BIN would be looked
        // up in the temporary directory.
        posix_spawn_file_actions_addchdir_np(&fa, dir.path().c_str());
        pid_t pid;
        posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        int st;
        struct rusage ru {};
        // wait4 gives the usage of this one child, where RUSAGE_CHILDREN would give a running
        // total. A signal may interrupt the wait, so it is repeated.
        while (wait4(pid, &st, 0, &ru) < 0 && errno == EINTR) {
        }
        // Seconds and microseconds both become milliseconds: 2500 us of user and 1500 us of system
        // time add 4 ms.
        cpuMs += (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
                 (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
    }
    state.counters["child_cpu_ms"] =
        benchmark::Counter(cpuMs / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_StartupToFirstLogLine)->Unit(benchmark::kMillisecond)->Iterations(200);
