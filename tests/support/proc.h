#pragma once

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
void writeText(const std::string& path, const std::string& content);
