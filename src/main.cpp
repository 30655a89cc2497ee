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
#include "source.h"

int main(int argc, char** argv) {
    Context ctx;

    ParseOutcome parsed = parseArgs(std::vector<std::string>(argv + 1, argv + argc));
    if (!parsed.error.empty()) fatalVerbatim("parse arguments failed, " + parsed.error);
    if (!parsed.matched) {
        (void)writeAll(STDOUT_FILENO, parsed.out);
        return parsed.status;
    }
    ParamMap& paramMaps = parsed.params;

    checkParam(paramMaps, ctx);

    ShardList shards;
    if (hasText(paramMaps, "--from")) {
        std::string password =
            hasText(paramMaps, "--password") ? textOf(paramMaps, "--password") : "";
        shards = getSourceAddrListByOne(textOf(paramMaps, "--from"), password,
                                        textOf(paramMaps, "--sync-role"));
    } else {
        const std::string& fromList = textOf(paramMaps, "--fromlist");
        if (fromList.empty()) {
            fatalVerbatim("wrong with --from is nil and --fromlist is empty string");
        }
        shards = getSourceAddrListByFromList(fromList);
    }

    syncData(ctx, paramMaps, shards);
    printSummary(ctx);
    // The sync processes keep running and their error output keeps being copied by the
    // shard tasks; only a signal ends the manager from here on.
    for (;;) pause();
}
