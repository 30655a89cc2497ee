#include "cli.h"

#include <docopt.h>

#include <algorithm>
#include <string_view>

#include "version.h"

const char* const kVersion = kProjectVersion;

// This text is both the printed help and the grammar docopt parses, so editing it can change which
// arguments are accepted. docopt takes "[default: ...]" in an option's description as the value
// when the option is left out: without --sync-parallel the table holds "1". The blank line before
// "Options:" also matters, as it ends the usage section. An option's short and long forms share
// one entry under the long name, so -n 4 arrives as --ncpu.
const char* const kUsage =
    "\n"
    "Usage:\n"
    "\tshardherd (--from=MASTER|--fromlist=FROM_LIST) --target=TARGET\n"
    "\t\t[--sync-role=SYNCROLE] [--from-mapping=FILE]\n"
    "\t\t[--sync-parallel=L] [--pidfile=.PID] [--logfile=QUOREL.LOG] [--httpport=HTTPPORT]\n"
    "\t\t[--fromencodepassword=PASSWORD] [--fromauthtype=FROMAUTHTYPE] "
    "[--targetauthtype=TARGETAUTHTYPE] [--password=PASSWORD] [--ncpu=N]  [--parallel=M] "
    "[--targetencodepassword=PASSWORD]  [--auth=AUTH]  [--sockfile=FILE [--filesize=SIZE]] "
    "[--filterdb=DB]  [--targetdb=DB] [--filterkey=\"str1|str2|str3\"] [--psync] "
    "[--fromversion=RDBVERSION] [--toversion=RDBVERSION] [--rewrite]   [--bigkeysize=BIGKEYSIZE] "
    "[--replacehashtag] [--filterslots=\"1|2|3\"] [--pacluster]\n"
    "\n"
    "Options:\n"
    "\t--fromlist=FROM_LIST              Set from list of source, format : "
    "\"host1:port1,host2:port2,host3:port3\" . if use this , '-f/--from' , '-sync-role' , "
    "'--from-mapping' are useless!\n"
    "\t-f MASTER, --from=MASTER          Set host:port of master redis.\n"
    "\t--sync-role=SYNCROLE              Set sync source role, only accept [master|slave] "
    ",[default: master]\n"
    "\t--from-mapping=FILE               Set from addr mapping file, "
    "\"sourceIP:sourcePORT>destinationIP:destinationPORT\" for one line\n"
    "\t--sync-parallel=L                 Set sync prarllel,must be positive number, [default: 1]\n"
    "\t--pidfile=QUOREL.PID              Pid file path.[default: logs/shardherd.pid]\n"
    "\t--logfile=QUOREL.LOG              Log file path.[default: logs/shardherd.log]\n"
    "\t--httpport=HTTPPORT               Http port.[default: 16000]\n"
    "\t-n N, --ncpu=N                    Set the number of CPUs to N.\n"
    "\t-p M, --parallel=M                Set the number of parallel routines to M.\n"
    "\t-t TARGET, --target=TARGET        Set host:port of slave redis.\n"
    "\t-P PASSWORD, --password=PASSWORD  Set redis auth password.\n"
    "\t-A AUTH, --auth=AUTH              Set auth password for target.\n"
    "\t--fromencodepassword=PASSWORD     Set encode password for from.\n"
    "\t--targetencodepassword=PASSWORD\t  Set encode password for target.\n"
    "\t--fromauthtype=FROMAUTHTYPE\t      Set auth type for from.\n"
    "\t--targetauthtype=TARGETAUTHTYPE\t  Set auth type for target.\n"
    "\t--fromversion=FROMVERSION         Set From-RDB version no, default to 6 (6 for Redis "
    "Version <= 3.0.7, 7 for >=3.2.0)\n"
    "\t--toversion=TOVERSION             Set To-RDB version no, default to 6 (6 for Redis Version "
    "<= 3.0.7, 7 for >=3.2.0)\n"
    "\t--faketime=FAKETIME               Set current system time to adjust key's expire time.\n"
    "\t--sockfile=FILE                   Use FILE to as socket buffer, default is disabled.\n"
    "\t--filesize=SIZE                   Set FILE size, default value is 1gb.\n"
    "\t--rewrite                         Force rewrite when destination restore has the key\n"
    "\t--filterdb=DB                     Filter db = DB, default is *.\n"
    "\t--targetdb=DB                     Target db = DB, default is *.\n"
    "\t--filterkey=\"a|b|c\"               Filter key with prefix string, multiple string is "
    "separated by '|'\n"
    "\t--bigkeysize=BIGKEYSIZE           Big Key Size.\n"
    "\t--psync                           Use PSYNC command.\n"
    "\t--replacehashtag                  Replace key hash tag\n"
    "\t--filterslots=\"1|2|3\"             Filter slots = slots, default is *.\n"
    "\t--pacluster                       set pacluster = true, default is false\n";

namespace {

// Lets callers add exactly one line feed of their own, whatever blank lines surround the text.
std::string_view trimLineFeeds(std::string_view s) {
    while (!s.empty() && s.front() == '\n') s.remove_prefix(1);
    while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
    return s;
}

// From "Usage:" through the end of the last pattern line.
std::string usageSection() {
    std::string_view all = trimLineFeeds(kUsage);
    // The first blank line ends the section; with none, find gives npos and substr keeps the whole
    // text.
    size_t end = all.find("\n\n");
    return std::string(all.substr(0, end));
}

bool startsWith(std::string_view s, std::string_view p) {
    // substr stops at the end of s, so a shorter s just compares unequal.
    return s.substr(0, p.size()) == p;
}
bool endsWith(std::string_view s, std::string_view p) {
    // The size test must come first: with a shorter s the subtraction would wrap around and substr
    // would throw.
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// The parser reads an empty word as the end of the input, so an option whose value is an empty
// word would "require an argument"; it parses a stand-in instead that no given word equals.
std::string emptyStandIn(const std::vector<std::string>& args) {
    std::string s = "\x1f";
    while (std::find(args.begin(), args.end(), s) != args.end()) s += '\x1f';
    return s;
}

}  // namespace

// The parser words three argument errors its own way; users and scripts see this convention.
// Everything else it reports means the arguments do not fit the pattern: usage section only.
std::string mapUsageError(std::string_view what) {
    constexpr std::string_view kPrefix = "' is not a unique prefix: ";
    size_t p = what.find(kPrefix);
    if (startsWith(what, "'") && p != std::string_view::npos) {
        // Drops the quotes and adds a question mark: "'--sync' is not a unique prefix:
        // --sync-role, --sync-parallel" becomes "--sync is not a unique prefix: --sync-role,
        // --sync-parallel?".
        return std::string(what.substr(1, p - 1)) +
               " is not a unique prefix: " + std::string(what.substr(p + kPrefix.size())) + "?";
    }
    constexpr std::string_view kRequires = " requires an argument";
    if (startsWith(what, "-") && endsWith(what, kRequires)) {
        // "--ncpu requires an argument" becomes "--ncpu requires argument".
        return std::string(what.substr(0, what.size() - kRequires.size())) + " requires argument";
    }
    if (startsWith(what, "-") && endsWith(what, " must not have an argument")) {
        return std::string(what);
    }
    return "";
}

ParseOutcome parseArgs(const std::vector<std::string>& args) {
    ParseOutcome res;
    const std::string standIn = emptyStandIn(args);
    std::vector<std::string> words = args;
    // Works on a copy, and only words that are empty as a whole are replaced, such as the second
    // word of --auth "".
    std::replace(words.begin(), words.end(), std::string(), standIn);
    try {
        // docopt acts on --help and --version before it matches the pattern, so they work without
        // --from or --target. With options_first false, options may stand in any order among the
        // words.
        auto table = docopt::docopt_parse(kUsage, words, /*help=*/true, /*version=*/true,
                                          /*options_first=*/false);
        for (const auto& [key, val] : table) {
            if (val.isBool()) {
                // Flags and bare command words arrive as bools, false when they were not given.
                res.params[key] = val.asBool();
            } else if (val.isString()) {
                // Undoes the replacement above, so callers see the empty value the user typed.
                res.params[key] = val.asString() == standIn ? std::string() : val.asString();
            } else {
                // An option that was not given and has no default still gets an entry, holding no
                // value.
                res.params[key] = std::monostate{};
            }
        }
        res.matched = true;
    } catch (const docopt::DocoptExitHelp&) {
        res.out = std::string(trimLineFeeds(kUsage)) + "\n";
        res.status = 0;
    } catch (const docopt::DocoptExitVersion&) {
        res.out = std::string(kVersion) + "\n";
        res.status = 0;
    } catch (const docopt::DocoptArgumentError& e) {
        std::string msg = mapUsageError(e.what());
        // The mapped message, if there is one, goes on a line of its own above the usage section.
        res.out = (msg.empty() ? "" : msg + "\n") + usageSection() + "\n";
        res.status = 1;
    } catch (const docopt::DocoptLanguageError& e) {
        // docopt throws this when the usage text itself is malformed, so it goes to error and not
        // to out.
        res.error = e.what();
        res.status = 1;
    } catch (const std::exception& e) {
        res.error = e.what();
        res.status = 1;
    }
    return res;
}
