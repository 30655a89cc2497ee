#pragma once

// Header only: the benchmarks build the support units too, without the tool's path.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "support/proc.h"
#include "support/redis.h"

// The /stats document of a tool's status port; empty when nothing answers.
inline std::string statsOf(int port) {
    std::string url = "127.0.0.1:";
    url += std::to_string(port);
    url += "/stats";
    return runProcess({"curl", "-s", url}).out;
}

// The built sync tool copying from a source into a target in the background, with its status
// port and its standard error in a directory of its own. A lost source or standalone target
// is retried for 60 s unless more names another --retry-for, so a test that goes wrong ends
// in time.
struct Tool {
    Tool(const std::string& from, const std::string& target, std::vector<std::string> more = {})
        : port(freePort()) {
        std::string httpport = "--httpport=";
        httpport += std::to_string(port);
        std::vector<std::string> argv = {QUOREL_BIN, "sync", "--from=" + from, "--target=" + target,
                                         httpport};
        if (std::none_of(more.begin(), more.end(),
                         [](const std::string& o) { return o.starts_with("--retry-for="); }))
            argv.push_back("--retry-for=60s");
        argv.insert(argv.end(), more.begin(), more.end());
        proc = std::make_unique<BackgroundProcess>(argv, dir.path());
    }
    std::string stats() const { return statsOf(port); }

    int port;
    TempDir dir;
    std::unique_ptr<BackgroundProcess> proc;
};
