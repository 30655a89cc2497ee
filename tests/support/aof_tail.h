#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

// A master that restarts from its append-only file having lost a consistent tail of
// acknowledged writes (what appendfsync everysec gives after a host crash), made on purpose:
// the last incremental file of a stopped Redis 7.0 server is cut where a transaction or a
// command outside any transaction begins, so that the server loads what is left without
// complaint.

// One top-level piece of an incremental file: a command outside any transaction, or a whole
// MULTI … EXEC block. The SELECT commands and "#" annotation lines just before it belong to it,
// as they only matter for what follows them.
struct AofUnit {
    size_t begin = 0;  // offset of its first byte
    size_t end = 0;    // one past its last byte
    bool transaction = false;
    size_t commands = 0;  // the commands it applies: MULTI, EXEC and SELECT are not counted
};

struct AofLayout {
    std::vector<AofUnit> units;
    // Where the last complete command outside a transaction ends; past it there is at most a
    // torn command or a MULTI without its EXEC, which a cut always removes.
    size_t complete = 0;
};

// The units of an incremental file's text. Errors: bytes that are no RESP array of bulk
// strings, an EXEC outside a transaction, a MULTI inside one.
Result<AofLayout> aofLayout(std::string_view text);

enum class AofTail {
    Transactions,  // count MULTI … EXEC blocks
    Commands,      // count commands outside any transaction
};

// The offset to cut at so that the last `count` units of the kind `by` go, with everything
// after them (units of the other kind included); count 0 removes only a torn tail. An error
// when the layout holds fewer.
Result<size_t> aofCutPoint(const AofLayout& layout, size_t count, AofTail by);

// The file name of the last incremental file (type i, highest seq) a manifest lists.
Result<std::string> lastIncrementalAof(std::string_view manifest);

// What cutAofTail removed.
struct AofCut {
    std::string file;  // the incremental file that was cut, its full path
    size_t sizeBefore = 0;
    size_t sizeAfter = 0;
    size_t transactions = 0;  // transactions removed
    size_t commands = 0;      // commands removed, those inside the removed transactions included
};

// Cuts the last incremental file of <serverDir>/<aofDir>/ (found through its manifest) so that
// its last `count` transactions (or commands outside transactions) go, with everything after
// them. The server must be stopped (SIGTERM or SIGKILL) and its files left in place.
Result<AofCut> cutAofTail(const std::string& serverDir, size_t count, AofTail by,
                          const std::string& aofDir = "appendonlydir");
