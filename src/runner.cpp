#include "runner.h"

#include "fd.h"
#include "log.h"
#include "sync_contract.h"
#include "util.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

extern char** environ;

namespace {

constexpr std::string_view kMarker = kSyncDoneMarker;
constexpr size_t kReadBuffer = 4096;
// A reaper only blocks in waitpid, so a small stack keeps hundreds of them cheap.
constexpr size_t kReaperStack = 64 * 1024;

class SpawnFileActions {
  public:
    SpawnFileActions() : rc_(posix_spawn_file_actions_init(&fa_)) {}
    ~SpawnFileActions() {
        if (rc_ == 0) posix_spawn_file_actions_destroy(&fa_);
    }
    SpawnFileActions(const SpawnFileActions&) = delete;
    SpawnFileActions& operator=(const SpawnFileActions&) = delete;
    int initError() const { return rc_; }
    posix_spawn_file_actions_t* get() { return &fa_; }

  private:
    posix_spawn_file_actions_t fa_{};
    int rc_;
};

class SpawnAttr {
  public:
    SpawnAttr() : rc_(posix_spawnattr_init(&attr_)) {}
    ~SpawnAttr() {
        if (rc_ == 0) posix_spawnattr_destroy(&attr_);
    }
    SpawnAttr(const SpawnAttr&) = delete;
    SpawnAttr& operator=(const SpawnAttr&) = delete;
    int initError() const { return rc_; }
    posix_spawnattr_t* get() { return &attr_; }

  private:
    posix_spawnattr_t attr_{};
    int rc_;
};

// Starts /bin/bash -c command with stdin and stdout on /dev/null and stderr on stderrFd.
// posix_spawn leaves the child nothing but what the file actions name, since every other
// descriptor of the manager is close-on-exec.
Result<pid_t> spawnShell(const std::string& command, int stderrFd) {
    auto fail = [](int rc) { return Result<pid_t>{-1, Error{sysError("spawn /bin/bash", rc)}}; };
    SpawnFileActions fa;
    if (int rc = fa.initError()) return fail(rc);
    // Standard error first: a pipe end that landed on 0 or 1 (the manager started with those
    // closed) is copied before /dev/null replaces it.
    if (int rc = posix_spawn_file_actions_adddup2(fa.get(), stderrFd, STDERR_FILENO))
        return fail(rc);
    if (int rc = posix_spawn_file_actions_addopen(fa.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0))
        return fail(rc);
    if (int rc =
            posix_spawn_file_actions_addopen(fa.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0))
        return fail(rc);

    // The tool gets a clean signal state whatever the manager inherited or blocks.
    SpawnAttr attr;
    if (int rc = attr.initError()) return fail(rc);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(attr.get(), &none);
    posix_spawnattr_setsigdefault(attr.get(), &defaults);
    posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    char* const argv[] = {const_cast<char*>("/bin/bash"), const_cast<char*>("-c"),
                          const_cast<char*>(command.c_str()), nullptr};
    pid_t pid = -1;
    if (int rc = posix_spawn(&pid, "/bin/bash", fa.get(), attr.get(), argv, environ))
        return fail(rc);
    return {pid, {}};
}

void waitForExit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

void* reaperMain(void* arg) {
    waitForExit(static_cast<pid_t>(reinterpret_cast<intptr_t>(arg)));
    return nullptr;
}

// Collects the child's exit status without making the caller wait for it: at once when it
// has already ended, else on a detached thread that blocks until it does.
void reapLater(pid_t pid) {
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (r != 0) return;  // reaped, or not ours to reap

    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, kReaperStack);
    pthread_t tid;
    // Without a thread the child stays a zombie; blocking here instead would hold up the
    // shard's result.
    (void)pthread_create(&tid, &attr, reaperMain, reinterpret_cast<void*>(intptr_t{pid}));
    pthread_attr_destroy(&attr);
}

Result<Fd> openLogFile(const std::string& logfile) {
    if (checkFileIsExist(logfile)) {
        Fd fd(::open(logfile.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
        if (!fd.valid()) return {Fd(), Error{"open file failed , filename:" + logfile}};
        return {std::move(fd), {}};
    }
    Fd fd(::open(logfile.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd.valid()) return {Fd(), Error{"create file failed , filename:" + logfile}};
    return {std::move(fd), {}};
}

// Copies one whole line to the log file and acts on a marker in it; false after a failed
// write, which ends the copying.
bool handleLine(Context& ctx, std::string_view line, int logFd, const std::string& logfile,
                const std::string& logPrefix, bool& slotReleased) {
    if (Error e = writeAll(logFd, line)) {
        logVerbatim(logPrefix + "write to logfile failed, write " + logfile + ": " + e.msg);
        return false;
    }
    if (memmem(line.data(), line.size(), kMarker.data(), kMarker.size()) != nullptr) {
        logVerbatim(logPrefix + std::string(kMarker) + "\n\n\n ");
        if (!slotReleased) {
            ctx.parallelPool->Done();
            slotReleased = true;
        }
    }
    return true;
}

// Reads the stream to its end, handing on each line as soon as it is whole; false when a
// line could not be written.
bool copyLines(Context& ctx, int readFd, int logFd, const std::string& logfile,
               const std::string& logPrefix, bool& slotReleased) {
    char buf[kReadBuffer];
    std::string pending;  // the start of a line whose line feed has not come yet
    for (;;) {
        long n = readRetry(readFd, buf, sizeof buf);
        if (n <= 0) break;
        std::string_view chunk(buf, static_cast<size_t>(n));
        while (!chunk.empty()) {
            const void* nl = std::memchr(chunk.data(), '\n', chunk.size());
            if (nl == nullptr) {
                pending.append(chunk);
                break;
            }
            size_t len = static_cast<size_t>(static_cast<const char*>(nl) - chunk.data()) + 1;
            std::string_view line = chunk.substr(0, len);
            chunk.remove_prefix(len);
            if (!pending.empty()) {
                pending.append(line);
                line = pending;
            }
            if (!handleLine(ctx, line, logFd, logfile, logPrefix, slotReleased)) return false;
            pending.clear();
        }
    }
    if (!pending.empty()) return handleLine(ctx, pending, logFd, logfile, logPrefix, slotReleased);
    return true;
}

}  // namespace

bool execCommand(Context& ctx, const std::string& command, const std::string& fromAddr,
                 const std::string& logfile, bool& slotReleased) {
    const std::string logPrefix = "[FROM:" + fromAddr + "]";

    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        logVerbatim(logPrefix + "run command error, " + sysError("pipe2", errno));
        return false;
    }
    Fd readEnd(ends[0]);
    Fd writeEnd(ends[1]);

    // Before the tool starts: a tool whose error stream leads nowhere would copy unwatched.
    Result<Fd> log = openLogFile(logfile);
    if (!log.ok()) {
        logVerbatim(log.err.msg);
        return false;
    }

    Result<pid_t> child = spawnShell(command, writeEnd.get());
    // Only the child and its descendants may hold the write end, so the stream ends with them.
    writeEnd.reset();
    if (!child.ok()) {
        logVerbatim(child.err.msg);
        readEnd.reset();
    }

    bool copied = !readEnd.valid() ||
                  copyLines(ctx, readEnd.get(), log.value.get(), logfile, logPrefix, slotReleased);
    readEnd.reset();
    log.value.reset();
    if (copied) logVerbatim("some error occurred , please see detail in logfile: " + logfile);
    if (child.ok()) reapLater(child.value);
    return false;
}
