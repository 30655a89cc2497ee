#include <signal.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "cli/options.h"
#include "cli/process.h"
#include "cli/usage.h"
#include "copy/sync.h"
#include "end/cleanup.h"
#include "end/cutover.h"
#include "fd.h"
#include "log.h"
#include "status/lag_monitor.h"
#include "status/stats.h"
#include "status/status_server.h"
#include "verify/verify.h"
#include "wire/tls.h"

namespace {

void printText(const std::string& text) {
    (void)writeAll(STDOUT_FILENO, text);
}

// The status server when the options name a port for it; a port it cannot have costs no copy.
std::unique_ptr<StatusServer> startStatusServer(const SyncOptions& o, const Stats& stats) {
    if (!o.unusedHttpPort.empty()) {
        logVerbatim("quorel sync: --httpport=" + o.unusedHttpPort +
                    " names no status port (1024-65535); running without the status server");
    }
    if (o.httpPort == 0) return nullptr;
    auto s = StatusServer::start(o.httpPort, stats, o.from);
    if (s.ok()) return std::move(s.value);
    logVerbatim("quorel sync: " + s.err.msg + "; going on without it");
    return nullptr;
}

// The TLS files of both sides, read before anything connects: a file that cannot be used is
// one line at start, not a failure on every attempt to connect.
void checkTlsFiles(const SyncOptions& o) {
    for (auto [tls, words] : {std::pair{&o.fromTls, kSourceWords}, {&o.targetTls, kTargetWords}}) {
        if (!tls->enabled) continue;
        auto ctx = TlsContext::forOptions(*tls, words);
        if (!ctx.ok()) fatalVerbatim("quorel sync: " + ctx.err.msg);
    }
}

// One line for sides reached over TLS or as an ACL user; nothing for plain ones.
void describeSides(const SyncOptions& o) {
    const PeerAccess from = sourceAccess(o), to = targetAccess(o);
    if (!from.tls.enabled && !to.tls.enabled && from.user.empty() && to.user.empty()) return;
    logVerbatim("quorel sync: source " + describeAccess(from) + "; target " + describeAccess(to));
}

}  // namespace

int main(int argc, char** argv) {
    // A closed peer must show up as EPIPE on the write, not end the process silently.
    ::signal(SIGPIPE, SIG_IGN);

    const std::string command = argc < 2 ? "" : argv[1];
    if (auto text = helpOrVersion(std::vector<std::string>(argv + 1, argv + argc))) {
        printText(*text);
        return 0;
    }
    if (command == "verify" || command == "cutover" || command == "cleanup") {
        std::vector<std::string> args(argv + 2, argv + argc);
        maskSecretArgs(argc, argv);
        if (command == "cutover") return runCutoverCommand(args);
        if (command == "cleanup") return runCleanupCommand(args);
        return runVerifyCommand(args);
    }
    if (command != "sync") {
        logVerbatim(usageErrorLine());
        return 2;
    }
    auto opts = parseSyncArgs(std::vector<std::string>(argv + 2, argv + argc),
                              OptionEnvironment::fromProcess());
    maskSecretArgs(argc, argv);
    if (!opts.ok()) {
        logVerbatim("quorel sync: " + opts.err.msg);
        return 2;
    }
    const SyncOptions& o = opts.value;
    // Held until the process ends: a second tool for the same shard must not start meanwhile.
    Fd pidLock;
    if (!o.pidfile.empty()) {
        auto lock = lockPidFile(o.pidfile);
        if (!lock.ok()) fatalVerbatim("quorel sync: " + lock.err.msg);
        pidLock = std::move(lock.value);
    }
    std::string mode = o.psync ? "PSYNC" : "SYNC";
    logVerbatim("quorel sync: copying " + o.from + " to " + o.target + " with " + mode);
    describeSides(o);
    checkTlsFiles(o);
    if (!o.ignored.empty()) {
        std::string names;
        for (const auto& n : o.ignored) names += " " + n;
        logVerbatim("quorel sync: these options have no effect here:" + names);
    }

    Stats stats;
    stats.setNames(o.from, o.target);
    std::unique_ptr<StatusServer> status = startStatusServer(o, stats);
    LagMonitor lag({o.from, sourceAccess(o)}, stats);

    Error end = runSync(o, stats);
    // _exit: the status server's thread may still serve; there is nothing to flush.
    fatalVerbatim(end.msg);
}
