/*
 * Compares the CPU time that execCommand spends copying a command's output to a log file with that
 * of a minimal copy loop. Both run the same shell producer, a million lines of 100 bytes, and each
 * starts with no log file present. The clock is read around each copy and the differences add up
 * over the iterations, to be reported per line and as a ratio.
 */
#include "context.h"
#include "fd.h"
#include "pool.h"
#include "runner.h"
#include "support/proc.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

extern char** environ;

namespace {

constexpr long kLines = 1000000;
// 1,000,000 lines of 99 bytes and a line feed on standard error, in large writes.
const std::string kProducer = "yes \"$(printf '%099d' 0)\" | head -n 1000000 >&2";

// This clock adds up all threads of this process and leaves child processes out.
double processCpuSeconds() {
    struct timespec ts {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The floor: the same stream read 4 KB at a time, each line written with one write(2).
void referenceCopy(const std::string& logfile) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    // Both pipe ends are close-on-exec, so after exec the child holds the pipe only through this
    // copy on descriptor 2.
    posix_spawn_file_actions_adddup2(&fa, ends[1], 2);
    char* const argv[] = {const_cast<char*>("/bin/bash"), const_cast<char*>("-c"),
                          const_cast<char*>(kProducer.c_str()), nullptr};
    pid_t pid;
    posix_spawn(&pid, "/bin/bash", &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent's write end has to go before the loop below, or read() would never report the end
    // of the stream.
    close(ends[1]);

    Fd log(open(logfile.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    char buf[4096];
    char carry[4096];
    // carry keeps the start of a line cut off by the end of a read. A full 4096-byte read holds 40
    // lines and 96 bytes of the next; the next read's first 4 bytes complete that line, and it
    // goes out as one 100-byte write. It has room because the producer's lines are short.
    size_t carried = 0;
    for (ssize_t n; (n = read(ends[0], buf, sizeof buf)) > 0;) {
        char* p = buf;
        char* end = buf + n;
        while (char* nl = static_cast<char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)))) {
            size_t len = static_cast<size_t>(nl - p) + 1;
            if (carried > 0) {
                std::memcpy(carry + carried, p, len);
                (void)!write(log.get(), carry, carried + len);
                carried = 0;
            } else {
                (void)!write(log.get(), p, len);
            }
            p = nl + 1;
        }
        std::memcpy(carry + carried, p, static_cast<size_t>(end - p));
        carried += static_cast<size_t>(end - p);
    }
    close(ends[0]);
    int st;
    waitpid(pid, &st, 0);
}

// The runner's copy path against the floor, run alternately so that both see the same load.
// Reported as the manager's own CPU time per line (the producer's CPU is not counted).
void BM_CopyPath(benchmark::State& state) {
    TempDir dir;
    std::string logfile = dir.path() + "/shard.log";
    double runnerCpu = 0;
    double floorCpu = 0;
    for (auto _ : state) {
        unlink(logfile.c_str());
        double t0 = processCpuSeconds();
        referenceCopy(logfile);
        double t1 = processCpuSeconds();
        floorCpu += t1 - t0;

        unlink(logfile.c_str());
        Context ctx;
        ctx.parallelPool = std::make_unique<pool>(1);
        ctx.parallelPool->Add(1);
        bool released = false;
        int saved = dup(STDERR_FILENO);  // keep the end-of-stream message out of the report
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(null, STDERR_FILENO);
        // Read after standard error is redirected, and again before it is restored, so neither
        // step counts as the runner's time.
        double t2 = processCpuSeconds();
        benchmark::DoNotOptimize(execCommand(ctx, kProducer, "bench:1", logfile, released));
        double t3 = processCpuSeconds();
        dup2(saved, STDERR_FILENO);
        close(saved);
        close(null);
        runnerCpu += t3 - t2;
        ctx.parallelPool->Done();

        // Zeroed so that a missing file shows a size of 0 and fails the check. The expected size
        // is 1,000,000 * 100 bytes.
        struct stat st {};
        stat(logfile.c_str(), &st);
        if (st.st_size != kLines * 100) state.SkipWithError("log file incomplete");
    }
    // Lines copied over all iterations: with 5 of them, 1 s of CPU time gives 200 ns per line.
    double n = static_cast<double>(state.iterations()) * kLines;
    state.counters["runner_ns_per_line"] = runnerCpu / n * 1e9;
    state.counters["floor_ns_per_line"] = floorCpu / n * 1e9;
    state.counters["ratio"] = runnerCpu / floorCpu;
}
BENCHMARK(BM_CopyPath)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
