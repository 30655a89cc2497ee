#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/access.h"
#include "cli/values.h"
#include "result.h"

// What `quorel sync` was asked to do, read from its --name=value words and bare flags.
struct SyncOptions {
    std::string from;
    std::string target;
    std::string password;  // source AUTH; empty = none
    std::string auth;      // target AUTH; empty = none
    // TLS and the ACL user of each side (--from-tls, --target-user...); see sourceAccess().
    TlsOptions fromTls;
    TlsOptions targetTls;
    std::string fromUser;
    std::string targetUser;
    int httpPort = 0;            // 0 = no status server
    std::string unusedHttpPort;  // a --httpport value that names no status port, to be said
    std::string pidfile;
    std::string logfile;   // the manager already copies standard error there
    std::string sockfile;  // spill buffer for the source stream; empty = none
    uint64_t filesize = 1ULL << 30;
    // Values whose payload passes it are rebuilt as commands; 0: the target's own bulk limit.
    uint64_t bigkeysize = 0;
    // The snapshot format versions of source and target as the operator states them; 0: not
    // given. They stand in for the target's release when it cannot be read.
    int fromversion = 0;
    int toversion = 0;
    std::optional<int64_t> filterdb;
    std::optional<int64_t> targetdb;
    std::vector<std::string> filterkey;  // key prefixes; empty = every key
    std::vector<uint16_t> filterslots;   // hash slots; empty = every slot
    bool psync = false;
    bool rewrite = false;
    // How long a target that answers nothing, or a cluster target whose topology changes, is
    // waited for before the copy ends.
    int targetTimeoutSec = 60;
    // How long the tool keeps trying to get a lost source back before it gives up.
    int64_t retryForMs = 10 * 60 * 1000;
    // `quorel verify` alone: re-check rounds, JSON result file, the whole source cluster, and
    // how far two expiry times may be apart and still count as equal.
    int rounds = 3;
    std::string json;
    bool cluster = false;
    int64_t ttlToleranceMs = 1000;
    // verify and cutover: keys only on the target are no difference (it holds other data).
    bool ignoreExtra = false;
    // cutover: how long the sources' writes are paused.
    int pauseSec = 60;
    // Accepted for the manager's sake; these do not change how the copy works.
    std::vector<std::string> ignored;
};

// Parses the words after "sync"; an option not on the command line is taken from env when it
// holds its QUOREL_ variable. Errors are one line naming the offending word or variable.
Result<SyncOptions> parseSyncArgs(const std::vector<std::string>& args,
                                  const OptionEnvironment& env = {});
// Parses the words after "verify": the addresses, passwords, access and filters as sync reads
// them, and the options of verify alone.
Result<SyncOptions> parseVerifyArgs(const std::vector<std::string>& args,
                                    const OptionEnvironment& env = {});

// Parses the words after "cutover": verify's, and --pause.
Result<SyncOptions> parseCutoverArgs(const std::vector<std::string>& args,
                                     const OptionEnvironment& env = {});
// Parses the words after "cleanup": --target and its access, --from naming one source.
Result<SyncOptions> parseCleanupArgs(const std::vector<std::string>& args,
                                     const OptionEnvironment& env = {});

// How the tool reaches the source and the target: TLS, user and password of each side.
PeerAccess sourceAccess(const SyncOptions& o);
PeerAccess targetAccess(const SyncOptions& o);

// True for an option whose value is a secret, or names where one lies (a private key file):
// masked in the process list.
bool isSecretOption(std::string_view name);
