#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

// Test-side process helpers: run a program to its end and capture what it printed.
struct ProcResult {
    int status = -1;  // exit status, or 128+signal
    std::string out;
    std::string err;
};

// Runs argv[0] (searched on PATH) with the given working directory ("" = ours) and extra
// "NAME=value" environment entries; kills it after timeoutSec.
ProcResult runProcess(const std::vector<std::string>& argv, const std::string& cwd = "",
                      const std::vector<std::string>& extraEnv = {}, double timeoutSec = 60);

// Our environment with the "NAME=value" entries of extraEnv put in place of their names.
std::vector<std::string> mergedEnv(const std::vector<std::string>& extraEnv);
// prog itself when it holds a "/" or extraEnv sets no PATH; else its path on that PATH.
std::string findProgram(const std::string& prog, const std::vector<std::string>& extraEnv);

// A program running in the background in its own process group, with its standard error in
// dir/stderr.log; the whole group is stopped on destruction.
class BackgroundProcess {
  public:
    BackgroundProcess(const std::vector<std::string>& argv, const std::string& dir,
                      const std::vector<std::string>& extraEnv = {});
    ~BackgroundProcess() { stop(); }
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    pid_t pid() const { return pid_; }
    std::string log() const;
    // Waits until text has appeared count times in the error output.
    bool waitFor(const std::string& text, int count, std::chrono::milliseconds limit);
    // The exit status once the program ends by itself, -1 if it still runs at the limit.
    int waitExit(std::chrono::milliseconds limit);
    bool running();
    // SIGTERM to the group, SIGKILL after 5 s, then reaps.
    void stop();

  private:
    std::string log_;
    pid_t pid_ = -1;
    int status_ = -1;
};

// Drops the "YYYY/MM/DD hh:mm:ss " stamp from every line that starts with one.
std::string stripStamps(const std::string& log);

// A fresh directory under $TMPDIR, removed with its contents on destruction.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

std::string readText(const std::string& path);
// The words of a NUL-terminated list, such as /proc/<pid>/cmdline.
std::vector<std::string> nulSeparated(const std::string& s);
void writeText(const std::string& path, const std::string& content);
