#include "target/cluster/slot_queue.h"

SlotUnit SlotQueue::take() {
    SlotUnit u;
    size_t bytes = 0;
    while (!atoms_.empty()) {
        SlotAtom& a = atoms_.front();
        const bool first = u.starts.empty();
        if (!first &&
            (u.cmds.size() + a.cmds.size() > kMaxCommands || bytes + a.bytes() > kMaxBytes))
            break;
        // A transaction's part keeps it whole; a command that would harm if sent again goes
        // with the checkpoint that says it was applied.
        u.transaction = u.transaction || a.whole || !a.safe;
        u.checkpoint = u.checkpoint || !a.safe;
        u.starts.push_back(a.start);
        u.end = a.end;
        u.db = a.db;
        bytes += a.bytes();
        commands_ -= a.cmds.size();
        bytes_ -= a.bytes();
        if (u.cmds.empty())
            u.cmds = std::move(a.cmds);
        else
            u.cmds.addAll(a.cmds);
        atoms_.pop_front();
    }
    return u;
}
