// The command stream part of a copy: each command filtered, placed and applied; into a
// standalone target inside the tool's own transactions, each ending with the checkpoint.

#include <utility>

#include "commands/stream_command.h"
#include "copy/syncer.h"
#include "escape.h"
#include "log.h"
#include "numbers.h"

// False when the target has no database db; the first time for each, one line says so.
bool Syncer::targetHasDb(int64_t db) {
    int64_t count = target_->databases();
    if (db >= 0 && db < count) return true;
    if (missingDbs_.insert(db).second) {
        logf("target %s has no database %lld (it has %lld): skipping what goes there",
             opts_.target.c_str(), static_cast<long long>(db), static_cast<long long>(count));
    }
    return false;
}

// A cluster has database 0 only: every source database lands there, said once when a second
// one shows up.
bool Syncer::clusterTakes(int64_t sourceDb) {
    if (sourceDbs_.insert(sourceDb).second && sourceDbs_.size() == 2 && !opts_.filterdb) {
        logf(
            "the source holds keys in more than one database (%lld and %lld): on the cluster "
            "target they all meet in database 0 (--filterdb picks one)",
            static_cast<long long>(*sourceDbs_.begin()),
            static_cast<long long>(*sourceDbs_.rbegin()));
    }
    return true;
}

// Waits for the SELECT's answer: whatever followed a refused one would land in the database
// before it.
Error Syncer::selectTarget(int64_t db) {
    if (db == targetDb_) return {};
    // A batch ends first, unless it holds a source transaction: its SELECT is answered by EXEC.
    if (multiSent_ && !inMulti_) {
        if (auto err = commitBatch()) return err;
    }
    targetDb_ = db;
    std::string n = std::to_string(db);
    if (auto err = sendOwn(encodeCommand({"SELECT", n}), "SELECT " + n)) return err;
    return target_->drain();
}

Error Syncer::followStream() {
    BufferedReader& r = link_->reader();
    const uint64_t streamStart = r.consumed();
    const int64_t base = start_.offset;
    CommandArgs argv;
    for (;;) {
        // Everything queued goes out before we may wait for the source.
        if (r.drained()) {
            if (auto err = cluster_ ? cluster_->flush() : target_->flush()) return err;
        }
        int64_t before = base + static_cast<int64_t>(r.consumed() - streamStart);
        if (auto err = readCommand(r, argv)) {
            return Error{"lost the source " + printable(session_.addr()) + ": " + err.msg};
        }
        cmdEnd_ = base + static_cast<int64_t>(r.consumed() - streamStart);
        if (auto err = apply(argv, before)) return err;
        stats_.replOffset = cmdEnd_;
        if (cluster_ && resumable_ && !inMulti_ && Clock::now() >= nextRefresh_) {
            nextRefresh_ = Clock::now() + kCheckpointRefresh;
            noteClusterCheckpoint();
            if (auto err = cluster_->refreshCheckpoints()) return err;
        }
        if (target_ && batch_.due(r.drained(), inMulti_)) {
            if (auto err = commitBatch()) return err;
        }
        if (before == base) session_.recovered();
    }
}

Error Syncer::apply(CommandArgs& argv, int64_t offsetBefore) {
    cmdStart_ = offsetBefore;
    switch (classifyCommand(argv)) {
        case StreamCmd::Ping:
        case StreamCmd::Replconf:
            // The source's keep-alive is when a quiet stream gets redirected commands sent again.
            if (cluster_) return cluster_->flush();
            return {};
        case StreamCmd::Getack:
            return link_->sendAck(offsetBefore);
        case StreamCmd::Select:
            return selectSource(argv);
        case StreamCmd::Multi:
            // A standalone target takes the source's transaction inside the tool's own batch,
            // which does not end before the transaction does.
            inMulti_ = true;
            if (cluster_) {
                cluster_->beginTransaction();
                // Until its EXEC goes, the target holds none of the transaction.
                releaseTransaction();
                txStart_ = offsetBefore;
                stats_.acks.sent(offsetBefore);
            }
            return {};
        case StreamCmd::Exec:
            return endTransaction();
        case StreamCmd::Flush:
            stats_.commandsSkipped.fetch_add(1, std::memory_order_relaxed);
            logf("not applying %s from the source: the target may hold other shards' keys",
                 printable(argv[0]).c_str());
            return {};
        case StreamCmd::Data:
            return applyData(argv);
    }
    return {};
}

Error Syncer::selectSource(const CommandArgs& argv) {
    auto db = argv.size() == 2 ? parseInt64(argv[1]) : Result<int64_t>{0, Error{"no argument"}};
    if (!db.ok()) return Error{"source sent a bad SELECT: " + printable(db.err.msg)};
    sourceDb_ = db.value;
    return {};
}

Error Syncer::endTransaction() {
    inMulti_ = false;
    if (!cluster_) return {};
    cluster_->streamAt(txStart_.value_or(-1));
    noteClusterCheckpoint();
    Error err = cluster_->endTransaction();
    releaseTransaction();
    return err;
}

// Where the units sent next leave each slot's checkpoint: the end of the command (or of the
// source transaction) they belong to.
void Syncer::noteClusterCheckpoint() {
    cluster_->checkpointAt(resumable_ ? start_.replId : std::string(), cmdEnd_, sourceDb_);
}

// The EXEC, once sent, answers for the transaction in the MULTI's place.
void Syncer::releaseTransaction() {
    if (txStart_) stats_.acks.answered(*txStart_);
    txStart_.reset();
}

// What was sent before a new snapshot or a reconnected target is no longer awaited: the
// snapshot replaced it, or the source sends it again from the checkpoint.
void Syncer::forgetUnanswered() {
    txStart_.reset();
    batchStart_.reset();
    stats_.acks.clear();
}

// False when the key filter refuses the command; trims refused keys where that is sound.
bool Syncer::keysPass(CommandArgs& argv) {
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

Error Syncer::applyData(CommandArgs& argv) {
    int64_t db = filter_.targetDb(sourceDb_);
    if (!filter_.dbPasses(sourceDb_) || !(cluster_ ? clusterTakes(sourceDb_) : targetHasDb(db)) ||
        !keysPass(argv)) {
        stats_.commandsSkipped.fetch_add(1, std::memory_order_relaxed);
        return {};
    }
    if (argv.size() >= 4 && isRestoreCommand(argv[0]) && !adaptStreamPayload(argv)) return {};
    if (cluster_) {
        cluster_->streamAt(cmdStart_);
        noteClusterCheckpoint();
        return cluster_->apply(argv);
    }
    if (auto err = selectTarget(db)) return err;
    return sendInBatch(argv, {Pending::Kind::Apply, std::string(argv[0])});
}

// A RESTORE of the stream, its payload in the target's format; false when it goes nowhere.
bool Syncer::adaptStreamPayload(CommandArgs& argv) {
    std::string payload(argv[3]);
    const std::string key(argv[1]);
    if (!adaptPayload(payload, key, stats_.commandsSkipped, stats_.commandsFailed)) return false;
    if (payload != argv[3]) argv.replace(3, payload);
    return true;
}

// A command into the tool's open transaction, opened first when none is.
Error Syncer::sendInBatch(const CommandArgs& argv, Pending what) {
    if (!multiSent_) {
        multiSent_ = true;
        // Until the batch's EXEC is answered, the target holds none of it.
        batchStart_ = cmdStart_;
        stats_.acks.sent(cmdStart_);
        if (auto err =
                target_->send(encodeCommand({"MULTI"}), {Pending::Kind::Internal, "MULTI"})) {
            return err;
        }
    }
    batch_.add(encodedSize(argv));
    batchNames_.push_back(what.what);
    return target_->sendArgs(argv, std::move(what));
}

// The batch and the checkpoint after its last command take effect together or not at all.
Error Syncer::commitBatch() {
    if (resumable_) {
        Checkpoint at{false, start_.replId, stats_.replOffset.load(), sourceDb_};
        if (auto err = writeCheckpoint(at)) return err;
    }
    multiSent_ = false;
    batch_.reset();
    Pending exec{Pending::Kind::Exec, "EXEC"};
    exec.batch = std::exchange(batchNames_, {});
    // The EXEC answers for the batch; the hold taken when it opened goes once the EXEC is out.
    exec.streamStart = batchStart_.value_or(-1);
    Error err = target_->send(encodeCommand({"EXEC"}), std::move(exec));
    if (batchStart_) stats_.acks.answered(*batchStart_);
    batchStart_.reset();
    return err;
}

// A snapshot replaces what the open batch held: the snapshot has its effect if the source
// applied it.
Error Syncer::discardBatch() {
    batch_.reset();
    if (batchStart_) stats_.acks.answered(*batchStart_);
    batchStart_.reset();
    batchNames_.clear();
    if (!std::exchange(multiSent_, false)) return {};
    return target_->send(encodeCommand({"DISCARD"}), {Pending::Kind::Internal, "DISCARD"});
}

// In database 0, whichever the connection has selected, and back.
Error Syncer::writeCheckpoint(const Checkpoint& c) {
    const std::string back = std::to_string(targetDb_);
    if (targetDb_ != 0) {
        if (auto err = sendOwn(encodeCommand({"SELECT", "0"}), "SELECT 0")) return err;
    }
    if (auto err = sendOwn(encodeCommand({"SET", ckptKey_, formatCheckpoint(c)}), "SET checkpoint"))
        return err;
    if (targetDb_ == 0) return {};
    return sendOwn(encodeCommand({"SELECT", back}), "SELECT " + back);
}

// One of the tool's own commands; inside the open batch, its place in EXEC's answer is noted.
Error Syncer::sendOwn(std::string_view encoded, std::string what) {
    if (multiSent_) batchNames_.push_back(what);
    return target_->send(encoded, {Pending::Kind::Internal, std::move(what)});
}
