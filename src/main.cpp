#include <unistd.h>

#include <string>
#include <vector>

#include "check.h"
#include "cli.h"
#include "context.h"
#include "fd.h"
#include "launcher.h"
#include "log.h"
#include "node.h"
#include "secret_args.h"
#include "source.h"

namespace {

// The shards to copy: from the seed node's cluster table, or as listed.
Result<ShardList> listShards(const ParamMap& paramMaps) {
    if (hasText(paramMaps, "--from")) {
        std::string password =
            hasText(paramMaps, "--password") ? textOf(paramMaps, "--password") : "";
        return getSourceAddrListByOne(textOf(paramMaps, "--from"), password,
                                      textOf(paramMaps, "--sync-role"));
    }
    const std::string& fromList = textOf(paramMaps, "--fromlist");
    if (fromList.empty()) {
        return {{}, Error{"wrong with --from is nil and --fromlist is empty string"}};
    }
    return {getSourceAddrListByFromList(fromList), {}};
}

}  // namespace

int main(int argc, char** argv) {
    Context ctx;

    ParseOutcome parsed = parseArgs(std::vector<std::string>(argv + 1, argv + argc));
    if (!parsed.error.empty()) fatalVerbatim("parse arguments failed, " + parsed.error);
    if (!parsed.matched) {
        (void)writeAll(STDOUT_FILENO, parsed.out);
        return parsed.status;
    }
    ParamMap& paramMaps = parsed.params;
    // Parsed already: from here on the process list need not show the passwords.
    maskSecretArgs(argc, argv);

    if (Error e = checkParamErr(paramMaps, ctx)) fatalVerbatim(e.msg);
    Result<ShardList> shards = listShards(paramMaps);
    if (!shards.ok()) fatalVerbatim(shards.err.msg);
    if (Error e = syncData(ctx, paramMaps, shards.value)) fatalVerbatim(e.msg);
    printSummary(ctx);
    // The sync processes keep running and their error output keeps being copied by the
    // shard tasks; only a signal ends the manager from here on.
    for (;;) pause();
}
