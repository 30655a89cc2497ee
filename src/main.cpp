#include "check.h"
#include "cli.h"
#include "context.h"
#include "launcher.h"
#include "log.h"
#include "node.h"
#include "source.h"
#include "util.h"

#include <unistd.h>

#include <string>
#include <vector>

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
        // seed mode: source list joins here
    } else {
        if (textOf(paramMaps, "--fromlist").empty()) {
            fatalVerbatim("wrong with --from is nil and --fromlist is empty string");
        }
        shards = getSourceAddrListByFromList(textOf(paramMaps, "--fromlist"));
    }

    syncData(ctx, paramMaps, shards);
    printSummary(ctx);
    // The sync processes keep running and their error output keeps being copied by the
    // shard tasks; only a signal ends the manager from here on.
    for (;;) pause();
}
