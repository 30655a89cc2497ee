/*
 * Turns the source's command stream, one command at a time, into what the target should run.
 * follow() sets the byte range of the current command, apply() sorts it by class, and applyData()
 * takes data commands past database mapping, fetched values, filters, the gate, payload adaptation
 * and the rewrite, in that order. Each hand-over to the target carries place(), built from that
 * range, the source database and the history id, so these must be current before a command is
 * applied. An error ends the stream, while a command that cannot be carried over is counted and
 * the stream goes on.
 */
#include "copy/stream_follower.h"

#include <chrono>

#include "commands/db_commands.h"
#include "commands/stream_command.h"
#include "escape.h"
#include "log.h"
#include "numbers.h"
#include "source/replica.h"
#include "status/stats.h"
#include "wire/hash_slot.h"

namespace {

// Wall-clock time, because Redis counts absolute expiry times from the Unix epoch; a steady clock
// has no such fixed zero.
int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The command's first key, for naming what it did not do; empty for a command without one.
std::string_view firstKey(const CommandArgs& argv) {
    std::vector<uint32_t> keys = keyPositions(argv);
    return keys.empty() ? std::string_view() : argv[keys[0]];
}

}  // namespace

Error StreamFollower::follow(const StreamInput& in, int64_t base) {
    BufferedReader& r = in.reader;
    // The reader's count includes bytes read before this stream, so offsets come from the
    // difference. With base 1000, a first PING of 14 bytes gets cmdStart_ 1000 and cmdEnd_ 1014,
    // whatever the reader had consumed before.
    const uint64_t streamStart = r.consumed();
    CommandArgs argv;
    // There is no successful way out of this loop: the caller gets an error even when the source
    // merely closes the link.
    for (;;) {
        // Everything queued goes out before we may wait for the source.
        if (r.drained()) {
            if (auto err = target_.idle()) return err;
        }
        cmdStart_ = base + static_cast<int64_t>(r.consumed() - streamStart);
        if (auto err = readCommand(r, argv)) {
            return err.within("lost the source " + printable(in.source));
        }
        cmdEnd_ = base + static_cast<int64_t>(r.consumed() - streamStart);
        if (auto err = apply(in, argv)) return err;
        // Moved only once apply() has succeeded: the periodic ACK and a resume after a lost link
        // both use this offset, so moving it earlier could pass over a command that failed.
        stats_.replOffset = cmdEnd_;
        // Told about skipped commands and pings too, so the target's position keeps up with the
        // stream even when nothing was sent.
        if (auto err = target_.advanced(place(), r.drained())) return err;
        // True for the first command alone, since later ones start past base. Unlike fetch and
        // diverged, moving is called without a check, so the input must set it.
        if (cmdStart_ == base) in.moving();
    }
}

Error StreamFollower::apply(const StreamInput& in, CommandArgs& argv) {
    switch (classifyCommand(argv)) {
        case StreamCmd::Ping:
        case StreamCmd::Replconf:
            return target_.keepAlive();
        case StreamCmd::Getack:
            // The answer leaves out the GETACK itself: one that spans 1014 to 1051 is answered
            // with 1014.
            return in.ack(cmdStart_);
        case StreamCmd::Select:
            return selectSource(argv);
        case StreamCmd::Multi:
            inMulti_ = true;
            target_.beginTransaction(place());
            return {};
        case StreamCmd::Exec:
            inMulti_ = false;
            return target_.endTransaction(place());
        case StreamCmd::Flush:
            stats_.commandsSkipped.fetch_add(1, std::memory_order_relaxed);
            logf("not applying %s from the source: the target may hold other shards' keys",
                 printable(argv[0]).c_str());
            return {};
        case StreamCmd::Data:
            return applyData(in, argv);
    }
    return {};
}

// SELECT is not passed on; it only changes sourceDb_, from which later commands get their target
// database. A malformed one ends the stream, since the commands after it would have no known
// database.
Error StreamFollower::selectSource(const CommandArgs& argv) {
    auto db = argv.size() == 2 ? parseInt64(argv[1]) : Result<int64_t>{0, Error{"no argument"}};
    if (!db.ok())
        return Error{"source sent a bad SELECT: " + printable(db.err.msg), ErrorKind::Protocol};
    sourceDb_ = db.value;
    return {};
}

// False when the key filter refuses the command; trims refused keys where that is sound.
bool StreamFollower::keysPass(CommandArgs& argv) {
    // This may shorten argv in place, so it has to run before key positions are taken or argv is
    // handed on.
    switch (filterCommand(argv, filter_)) {
        case FilterOutcome::Drop:
            return false;
        case FilterOutcome::Mixed:
            logVerbatim("applying " + printable(argv[0]) +
                        " whole: some of its keys are filtered out, but it cannot be split");
            return true;
        case FilterOutcome::Forward:
        case FilterOutcome::Trimmed:
            return true;
    }
    return true;
}

Error StreamFollower::applyData(const StreamInput& in, CommandArgs& argv) {
    if (filter_.mapsDbs() && namesDatabase(argv)) return applyDbCommand(in, argv);
    if (heldByFetch(in, argv)) {
        stats_.commandsAlreadyApplied.fetch_add(1, std::memory_order_relaxed);
        return {};
    }
    int64_t db = filter_.targetDb(sourceDb_);
    // keysPass() stands last because it can trim argv and write a log line, which is wasted on a
    // command its database already rules out.
    if (!filter_.dbPasses(sourceDb_) || !target_.takes(sourceDb_, db) || !keysPass(argv)) {
        stats_.commandsSkipped.fetch_add(1, std::memory_order_relaxed);
        return {};
    }
    // Noted before argv is replaced, since the gate still needs to know of the arrival once the
    // command has become a RESTORE. That RESTORE then goes through the payload adaptation below
    // like any other.
    const bool movedIn = isMoveArrival(argv);
    if (movedIn) argv = arrivalAsRestore(argv);
    if (gate_) admit(argv, movedIn);
    // The size check covers the reads of argv[1] and argv[3] in adaptStreamPayload(), which has
    // already counted the command when it returns false.
    if (argv.size() >= 4 && isRestoreCommand(argv[0]) && !adaptStreamPayload(argv)) return {};
    CommandRewrite r = rewriteForTarget(argv, commands_, nowMs());
    switch (r.kind) {
        case RewriteKind::Unchanged:
            return target_.apply(argv, db, place());
        case RewriteKind::Rewritten:
            return applyRewritten(argv, r, db);
        case RewriteKind::Skipped:
        case RewriteKind::Unsupported:
            notFitted(argv, r);
            return {};
    }
    return {};
}

// The commands a command became go as one unit: inside a source transaction they are part of
// it, else they make a transaction of their own.
Error StreamFollower::applyRewritten(const CommandArgs& argv, CommandRewrite& r, int64_t db) {
    stats_.commandsRewritten.fetch_add(1, std::memory_order_relaxed);
    sayOnce(argv[0], "goes to the target as " + r.how + " (commands_rewritten)");
    if (r.fieldTtlsDropped > 0)
        declareFieldTtlsDropped(stats_, firstKey(argv), r.fieldTtlsDropped, std::string(argv[0]));
    // Three commands outside a source transaction are wrapped in one; a single command needs no
    // wrapping, and inside MULTI a second begin would nest.
    const bool unit = r.commands.size() > 1 && !inMulti_;
    if (unit) target_.beginTransaction(place());
    for (const CommandArgs& c : r.commands)
        if (auto err = target_.apply(c, db, place())) return err;
    if (unit) return target_.endTransaction(place());
    return {};
}

// A command that does not reach the target, alone: the rest of its transaction goes on.
void StreamFollower::notFitted(const CommandArgs& argv, const CommandRewrite& r) {
    if (r.kind == RewriteKind::Skipped) {
        stats_.commandsSkipped.fetch_add(1, std::memory_order_relaxed);
        sayOnce(argv[0], "is not sent: " + r.how + " (commands_skipped)");
        if (r.fieldTtlsDropped > 0)
            declareFieldTtlsDropped(stats_, firstKey(argv), r.fieldTtlsDropped,
                                    std::string(argv[0]));
        return;
    }
    // Unsupported is the only other kind applyData() sends here.
    stats_.commandsFailed.fetch_add(1, std::memory_order_relaxed);
    sayOnce(argv[0], "is not sent: " + r.how + " (commands_unsupported)");
    declareCommandLacking(stats_, argv[0], firstKey(argv));
}

// The lowercased name and the reason together form the key, so SET and set share one line while a
// new reason gets its own. restart() leaves said_ alone, so a reconnect does not repeat the lines.
void StreamFollower::sayOnce(std::string_view command, const std::string& how) {
    std::string name = lowerName(command);
    if (!said_.insert(name + " " + how).second) return;
    logVerbatim(printable(command) + " from the source " + how);
}

// A cluster source's command has its keys in one slot.
void StreamFollower::admit(const CommandArgs& argv, bool movedIn) {
    std::vector<uint32_t> at = keyPositions(argv);
    // A command without keys has no slot to ask the gate about.
    if (at.empty()) return;
    std::vector<std::string_view> keys;
    keys.reserve(at.size());
    for (uint32_t i : at) keys.push_back(argv[i]);
    gate_->admit(keyHashSlot(keys[0]), keys, movedIn);
}

// A RESTORE of the stream, its payload in the target's format; false when it goes nowhere.
bool StreamFollower::adaptStreamPayload(CommandArgs& argv) {
    // Worked on as a copy, so that argv still holds the original bytes for the comparison at the
    // end.
    std::string payload(argv[3]);
    const std::string key(argv[1]);
    auto fate = adapter_.adapt(payload, key);
    if (!fate.ok()) {
        stats_.commandsFailed.fetch_add(1, std::memory_order_relaxed);
        logVerbatim("not restoring " + fate.err.msg);
        return false;
    }
    if (fate.value == PayloadFate::Expired) {
        stats_.commandsSkipped.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    if (fate.value == PayloadFate::Unsupported) {
        stats_.commandsFailed.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    if (payload != argv[3]) argv.replace(3, payload);
    return true;
}

// Under a database filter or mapping, the other database a command names is mapped like its
// own, and a command that moves a key across the copy's edge becomes what it means inside.
Error StreamFollower::applyDbCommand(const StreamInput& in, CommandArgs& argv) {
    DbCommandPlan plan = planDbCommand(argv, sourceDb_, filter_);
    auto skip = [&] {
        stats_.commandsSkipped.fetch_add(1, std::memory_order_relaxed);
        return Error{};
    };
    // An empty plan.key means the plan singles out no key to test here.
    if (!plan.key.empty() && !filter_.keyPasses(plan.key)) return skip();
    switch (plan.kind) {
        case DbCommandPlan::Kind::Apply:
            if (!target_.takes(sourceDb_, plan.db) || !keysPass(argv)) return skip();
            return target_.apply(argv, plan.db, place());
        case DbCommandPlan::Kind::Delete:
            if (!target_.takes(sourceDb_, plan.db)) return skip();
            return target_.apply(CommandArgs{"DEL", plan.key}, plan.db, place());
        case DbCommandPlan::Kind::Fetch:
            if (!target_.takes(plan.fromDb, plan.db)) return skip();
            return fetchInto(in, plan.fromDb, plan.key, plan.db);
        case DbCommandPlan::Kind::Nothing:
            return skip();
        case DbCommandPlan::Kind::Diverges:
            diverged(in, plan.why);
            return skip();
    }
    return {};
}

// The key's value as the source holds it now; the commands on it that the stream brings up to
// the moment it was read are in that value already and are passed over.
Error StreamFollower::fetchInto(const StreamInput& in, int64_t fromDb, const std::string& key,
                                int64_t db) {
    if (!in.fetch) {
        diverged(in, "a key came into the databases copied (" + printable(key) +
                         ") and cannot be read from the source");
        return {};
    }
    auto v = in.fetch(fromDb, key);
    if (!v.ok()) {
        diverged(in, "cannot read " + printable(key) + " from the source's database " +
                         std::to_string(fromDb) + ": " + v.err.msg);
        return {};
    }
    // Say this command ends at 1000 and the value was read at 1300: the key's commands ending up
    // to 1300 are in the value. An offset at or before cmdEnd_ leaves nothing to pass over. A
    // missing key is recorded too, as its absence is just as recent.
    if (v.value.offset > cmdEnd_) fetched_.push_back({fromDb, key, v.value.offset});
    // The key was gone when the source was asked, so any older copy on the target has to go too.
    if (!v.value.exists) return target_.apply(CommandArgs{"DEL", key}, db, place());
    // PTTL gives -1 for a key without expiry, while RESTORE wants 0 for that: -1 becomes 0 and
    // 1500 stays 1500.
    const std::string ttl = std::to_string(std::max<int64_t>(v.value.pttl, 0));
    CommandArgs restore{"RESTORE", key, ttl, v.value.payload, "REPLACE"};
    if (!adaptStreamPayload(restore)) return {};
    return target_.apply(restore, db, place());
}

bool StreamFollower::heldByFetch(const StreamInput& in, const CommandArgs& argv) {
    if (fetched_.empty()) return false;
    // An entry until 1300 still covers a command ending at 1300 and is dropped at 1301. Whatever
    // remains after this covers the current command, so the loop compares only database and key.
    std::erase_if(fetched_, [&](const Fetched& f) { return cmdEnd_ > f.until; });
    const std::vector<uint32_t> keys = keyPositions(argv);
    for (const Fetched& f : fetched_) {
        if (sourceDb_ != f.db) continue;
        bool names = false;
        for (uint32_t k : keys) names = names || argv[k] == f.key;
        if (!names) continue;
        if (keys.size() == 1) return true;
        // Its other keys were made from the fetched key as it was before: they may differ.
        diverged(in, printable(argv[0]) + " on " + printable(f.key) +
                         " and other keys while its value was read from the source; those keys "
                         "may differ");
        // The command is still applied whole, for the sake of its other keys, and reported once
        // even if it names several fetched keys.
        return false;
    }
    return false;
}

// Only reports: nothing is sent to the target from here, and the callers carry on with the stream.
void StreamFollower::diverged(const StreamInput& in, const std::string& why) {
    stats_.sourceFaults.divergences.fetch_add(1, std::memory_order_relaxed);
    logVerbatim("DIVERGENCE: " + why + " (quorel verify shows the keys it concerns)");
    if (in.diverged) in.diverged(why);
}
