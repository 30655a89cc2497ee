/*
 * Runs child programs for tests and reads back what they print. runProcess() blocks, draining two
 * pipes until both close, and then reaps the child; BackgroundProcess leaves its program running
 * and learns about it by polling a log file and waitpid(). Both take the environment from
 * mergedEnv() and the program's path from findProgram(). In BackgroundProcess a positive pid_
 * means started and not yet reaped: running() clears it and stores the status, and waitExit() and
 * stop() build on that.
 */
#include "support/proc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

std::vector<std::string> mergedEnv(const std::vector<std::string>& extraEnv) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    for (const auto& kv : extraEnv) {
        // The name keeps its "=", so that "PATH=" does not also match "PATHEXT=". This relies on
        // each entry holding a "=".
        std::string name = kv.substr(0, kv.find('=') + 1);
        // Removing before adding also settles duplicates within extraEnv: the last one stays.
        std::erase_if(env, [&](const std::string& s) { return s.rfind(name, 0) == 0; });
        env.push_back(kv);
    }
    return env;
}

// Needed because posix_spawnp() searches the PATH of the calling process, not the one in the
// environment handed to the child. A program not found here comes back unchanged, and our own PATH
// then decides.
std::string findProgram(const std::string& prog, const std::vector<std::string>& extraEnv) {
    if (prog.find('/') != std::string::npos) return prog;
    for (const auto& kv : extraEnv) {
        if (kv.rfind("PATH=", 0) != 0) continue;
        std::stringstream dirs(kv.substr(5));
        std::string d;
        while (std::getline(dirs, d, ':')) {
            if (access((d + "/" + prog).c_str(), X_OK) == 0) return d + "/" + prog;
        }
    }
    return prog;
}

ProcResult runProcess(const std::vector<std::string>& argv, const std::string& cwd,
                      const std::vector<std::string>& extraEnv, double timeoutSec) {
    ProcResult res;
    int outPipe[2], errPipe[2];
    // Close-on-exec keeps the original pipe ends out of the child; the copies made by dup2 as
    // descriptors 1 and 2 do not inherit the flag.
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe2 failed");
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());

    std::vector<std::string> env = mergedEnv(extraEnv);
    std::vector<char*> envp, args;
    // The pointers are taken only once env is complete, because growing it could move the strings
    // they point into.
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argvCopy = argv;
    for (auto& s : argvCopy) args.push_back(s.data());
    args.push_back(nullptr);
    std::string prog = findProgram(argv.at(0), extraEnv);

    pid_t pid;
    int rc = posix_spawnp(&pid, prog.c_str(), &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // Our copies of the write ends must go, or the reads below would never see end of file.
    close(outPipe[1]);
    close(errPipe[1]);
    if (rc != 0) {
        close(outPipe[0]);
        close(errPipe[0]);
        throw std::runtime_error("spawn " + prog + ": " + std::strerror(rc));
    }

    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(static_cast<long>(timeoutSec * 1000));
    struct pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    int open = 2;
    bool killed = false;
    char buf[65536];
    // Both pipes are polled together, so a child that fills one is not blocked while we wait on
    // the other. The loop ends when the last holder of each write end is gone, which need not be
    // the moment the program exits.
    while (open > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        // The kill is sent once, and the loop then goes on to collect what is still in the pipes.
        if (left <= 0 && !killed) {
            kill(pid, SIGKILL);
            killed = true;
        }
        // Past the deadline a fixed second is used, since 0 would spin and a negative timeout
        // would wait without limit.
        int n = poll(fds, 2, left > 0 ? static_cast<int>(left) : 1000);
        if (n < 0 && errno == EINTR) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t r = read(fds[i].fd, buf, sizeof buf);
            if (r > 0) {
                (i == 0 ? res.out : res.err).append(buf, static_cast<size_t>(r));
            } else if (r == 0 || errno != EINTR) {
                close(fds[i].fd);
                // poll() skips negative descriptors, so the other pipe can go on alone.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    // A child killed at the timeout reports 128 + 9 = 137.
    res.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return res;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const std::string& dir,
                                     const std::vector<std::string>& extraEnv)
    : log_(dir + "/stderr.log") {
    std::vector<std::string> env = mergedEnv(extraEnv);
    std::vector<std::string> argvCopy = argv;
    std::vector<char*> envp, args;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (auto& a : argvCopy) args.push_back(a.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    // Truncated at each start, so waitFor() does not count lines of an earlier run in the same
    // directory.
    posix_spawn_file_actions_addopen(&fa, 2, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Whatever the test runner leaked to us must not reach the program either.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    // File actions run in the order they were added: with a relative dir, the log has to be opened
    // before this changes directory.
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 makes the child the leader of a new group numbered like its pid, which lets stop()
    // signal its descendants too.
    posix_spawnattr_setpgroup(&attr, 0);
    std::string prog = findProgram(argv.at(0), extraEnv);
    int rc = posix_spawnp(&pid_, prog.c_str(), &fa, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw std::runtime_error("spawn " + prog + ": " + std::strerror(rc));
}

std::string BackgroundProcess::log() const {
    return readText(log_);
}

bool BackgroundProcess::waitFor(const std::string& text, int count,
                                std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        std::string l = log();
        int n = 0;
        // The whole log is counted afresh each time. Stepping by one lets matches overlap: "aa" is
        // found twice in "aaa".
        for (size_t p = l.find(text); p != std::string::npos; p = l.find(text, p + 1)) ++n;
        if (n >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

int BackgroundProcess::waitExit(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Checked before the deadline, so even a limit of 0 gets one look at the process.
        if (!running()) return status_;
        if (std::chrono::steady_clock::now() >= end) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

bool BackgroundProcess::running() {
    if (pid_ <= 0) return false;
    int st;
    // waitpid() gives 0 while the child runs. Once it gives the pid, the child is reaped and that
    // number may be reused, so pid_ is cleared.
    if (waitpid(pid_, &st, WNOHANG) != pid_) return true;
    pid_ = -1;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
}

void BackgroundProcess::stop() {
    if (pid_ <= 0) return;
    // Kept aside because waitExit() may set pid_ to -1, and negating that would aim the last kill
    // at process 1.
    pid_t group = pid_;
    kill(-group, SIGTERM);
    if (waitExit(std::chrono::seconds(5)) < 0) {
        kill(-group, SIGKILL);
        int st;
        while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
    kill(-group, SIGKILL);  // anything of the group left behind
}

std::string stripStamps(const std::string& log) {
    static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )",
                                  std::regex::multiline);
    return std::regex_replace(log, stamp, "");
}

TempDir::TempDir() {
    // An empty TMPDIR is treated like an unset one.
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/shardherd-test-XXXXXX";
    // mkdtemp() replaces the X's in place, so tmpl then holds the real path.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> nulSeparated(const std::string& s) {
    std::vector<std::string> out;
    // Each NUL ends a word: two in a row give an empty word, and text after the last NUL is
    // dropped.
    for (size_t at = 0, nul; (nul = s.find('\0', at)) != std::string::npos; at = nul + 1) {
        out.push_back(s.substr(at, nul - at));
    }
    return out;
}

void writeText(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}
