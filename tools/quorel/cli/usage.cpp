/*
 * Holds the help texts as constants and picks which of them answer a command line. Each
 * sub-command has its own text, and helpOrVersion joins it with the shared notes on TLS, login and
 * environment variables. The texts end in a newline, so they can be joined in sequence without
 * separators. They repeat option names and defaults that the option parser defines, so a change
 * there needs the same change here.
 */
#include "cli/usage.h"

#include <algorithm>

#include "version.h"

namespace {

// Neighbouring literals join into one string, so a piece that ends inside a sentence or option
// list carries its own trailing space. The 10m shown for --retry-for is the default in
// SyncOptions::retryForMs, 10 * 60 * 1000.
constexpr const char* kSyncUsage =
    "usage: quorel sync --from=<host:port> --target=<host:port> [--password=P] [--auth=P] "
    "[--httpport=N] [--pidfile=F] [--sockfile=F [--filesize=SIZE]] [--bigkeysize=SIZE] "
    "[--filterdb=DB] "
    "[--targetdb=DB] [--filterkey=a|b] [--filterslots=1|2] [--psync] [--rewrite] "
    "[--retry-for=10m] [--target-timeout=SECONDS] [--toversion=N] [--fromversion=N] "
    "[--from-tls [--from-cacert=FILE] [--from-cert=FILE --from-key=FILE] [--from-sni=NAME]] "
    "[--from-user=NAME] [--target-tls [--target-cacert=FILE] [--target-cert=FILE "
    "--target-key=FILE] [--target-sni=NAME]] [--target-user=NAME]\n"
    "  Copies one source shard into the target: the snapshot as RESTORE commands (plain "
    "strings as SET, values past --bigkeysize as batches of commands), then the "
    "source's command stream, for as long as both connections hold. With --httpport it serves "
    "GET /stats (JSON) and GET /metrics (Prometheus text) on 127.0.0.1. A lost source is "
    "reconnected and continued for up to --retry-for. Exit status 1: the target was lost, the "
    "source stayed away too long, or the pid file is held; 2: usage error.\n";

// The 3 given for --rounds repeats the default of SyncOptions::rounds. The filters are the same
// words sync takes, read by the same handlers.
constexpr const char* kVerifyUsage =
    "usage: quorel verify --from=<host:port> --target=<host:port> [--password=P] [--auth=P] "
    "[--filterdb=DB] [--targetdb=DB] [--filterkey=a|b] [--filterslots=1|2] [--rounds=N] "
    "[--json=FILE] [--cluster] [--ttl-tolerance=MS] [--ignore-extra] [--from-tls ...] "
    "[--from-user=NAME] [--target-tls ...] [--target-user=NAME]\n"
    "  Compares every key of the source (of every master with --cluster) that passes the "
    "filters with the target: presence, type, value by content, expiry; and finds the keys "
    "only the target holds in the source's slots (not with --ignore-extra). The tool's own "
    "keys are passed over. Keys that differ are read again, --rounds times in all (3), 2 s "
    "apart. Exit status 0: no key differs; 1: some do; 2: usage error or a server that cannot "
    "be read.\n";

// The 60 repeats SyncOptions::pauseSec. Unlike verify, cutover starts with one round instead of
// three, because parseArgs lowers the default while the sources are paused; a given --rounds still
// replaces it.
constexpr const char* kCutoverUsage =
    "usage: quorel cutover --from=<host:port> --target=<host:port> [--cluster] [--password=P] "
    "[--auth=P] [--pause=SECONDS] [verify's filters and options] [--from-tls ...] "
    "[--target-tls ...]\n"
    "  Checks that every source master (of the cluster with --cluster) has a live copy into the "
    "target, pauses their writes (CLIENT PAUSE WRITE, --pause seconds, 60), waits until the "
    "target has applied each master's stream up to its offset, and compares as verify does. "
    "Exit status 0 with a line saying \"cut over now\" and how long the pause still holds; 1: "
    "a shard has no live copy, did not catch up within the pause, or differs (the sources are "
    "unpaused at once); 2: usage error.\n";

// The --from option is optional only here: parseArgs skips its missing --from check for cleanup.
// The --from-* access options are not accepted by this command, since it takes the target's access
// alone.
constexpr const char* kCleanupUsage =
    "usage: quorel cleanup --target=<host:port> [--from=<host:port>] [--auth=P] "
    "[--target-tls ...] [--target-user=NAME]\n"
    "  Removes the tool's own keys from every master of the target: the checkpoints of every "
    "source (of --from alone when given) and the temporary keys. Refuses while a copy of those "
    "sources is still connected to the target. Exit status 0: done, saying how many went; 1: a "
    "copy is connected, or a server cannot be read or written; 2: usage error.\n";

// The seven leading spaces line these commands up under the text that follows "usage: ". Only the
// general help prints this part, as its last.
constexpr const char* kOtherUsage =
    "       quorel --version\n"
    "       quorel --help\n"
    "  The manual page quorel(1) describes every option.\n";

// Appended once to each help output, after the sub-command texts. The variable names follow
// OptionEnvironment::variableFor, and the command line wins because takeEnvironment passes over
// options already seen.
constexpr const char* kAccessUsage =
    "  Over TLS (--from-tls, --target-tls) the server's certificate is verified against "
    "--*-cacert or the system's store, and its name against the address or --*-sni; with "
    "--*-user the login is AUTH <user> <password>. Every option may also be given in the "
    "environment as QUOREL_<NAME> (QUOREL_TARGET_TLS=1, QUOREL_RETRY_FOR=5m); the command line "
    "wins.\n";

}  // namespace

// The test for --help comes first, so "--version --help" prints help.
std::optional<std::string> helpOrVersion(const std::vector<std::string>& args) {
    // The word may stand anywhere, so "sync --from=a:1 --help" prints sync's help and does not go
    // on to parse the options.
    if (std::find(args.begin(), args.end(), "--help") != args.end()) {
        const std::string command = args.empty() ? "" : args.front();
        if (command == "sync") return std::string(kSyncUsage) + kAccessUsage;
        if (command == "verify") return std::string(kVerifyUsage) + kAccessUsage;
        if (command == "cutover") return std::string(kCutoverUsage) + kAccessUsage;
        if (command == "cleanup") return std::string(kCleanupUsage) + kAccessUsage;
        // Reached by a bare --help and by an unknown first word alike: both get the four
        // sub-command texts in full. The first text is made a std::string because two char
        // pointers cannot be added.
        return std::string(kSyncUsage) + kVerifyUsage + kCutoverUsage + kCleanupUsage +
               kAccessUsage + kOtherUsage;
    }
    // Only the first word counts, so "sync --version" is not answered here and goes on as an
    // ordinary command line.
    if (!args.empty() && args.front() == "--version") {
        return std::string("quorel ") + kProjectVersion + "\n";
    }
    // An empty argument list ends here too; the caller then carries on with the command line
    // itself.
    return std::nullopt;
}

// Returned without a trailing newline, unlike the help texts.
std::string usageErrorLine() {
    return "quorel: usage: quorel sync|verify|cutover|cleanup --from=<host:port> "
           "--target=<host:port> [options]; quorel --help lists them";
}
