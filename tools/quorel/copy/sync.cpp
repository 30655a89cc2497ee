// The session of one copy: connecting, and riding out a lost source or a lost target; the
// tick that keeps the source's link alive.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include "copy/syncer.h"
#include "escape.h"
#include "log.h"
#include "sync_contract.h"

using Clock = Syncer::Clock;

SyncEnd Syncer::run() {
    Error err = copy();
    if (targetGaveUp_) return {targetGaveUp_, false};
    // A lost target cuts the source's stream short on purpose; its reason is the one to report.
    if (target_) {
        if (Error lost = target_->failure()) return {std::move(lost), true};
    }
    return {std::move(err), false};
}

// The target first, so that a bad one is found before the source starts a snapshot for us.
Error Syncer::connect() {
    // Asked on a connection of its own, closed before the copying one opens.
    auto format = readTargetFormat(opts_.target, opts_.auth);
    auto c = ClusterTarget::connect(opts_.target, opts_.auth, opts_.targetTimeoutSec, stats_,
                                    opts_.from);
    if (!c.ok()) return c.err;
    cluster_ = std::move(c.value);
    // Before the copying connection: a target may serve one connection at a time.
    auto resume = checkpointAtStart();
    if (!resume.ok()) return resume.err;
    if (!cluster_) {
        auto t = Target::connect(opts_.target, opts_.auth, stats_, opts_.targetTimeoutSec,
                                 copyClientName(opts_.from));
        if (!t.ok()) return t.err;
        target_ = std::move(t.value);
    }
    if (!format.ok()) {
        logVerbatim("the target's release is unknown (" + format.err.msg +
                    "): payloads go as the source wrote them");
    }
    format_ = format.value;
    // The operator's word stands in for a release we could not read or do not know.
    targetVersion_ = format_.rdbVersion > 0 ? format_.rdbVersion : opts_.toversion;
    holdPayloads_ = targetVersion_ == 0;
    if (format.ok() && format_.rdbVersion == 0 && opts_.toversion == 0) {
        logf(
            "target %s: its release is unknown; payloads go as the source wrote them and any "
            "it refuses as unknown are rebuilt as commands",
            opts_.target.c_str());
    }
    if (format_.rdbVersion == 0 && opts_.toversion > 0) {
        logf("target %s: taking its snapshot format version as %d (--toversion)",
             opts_.target.c_str(), opts_.toversion);
    }
    if (opts_.fromversion > targetVersion_ && targetVersion_ > 0) {
        logf(
            "the source's snapshot format (%d) is newer than the target's (%d): values of types "
            "the target lacks are rewritten or rebuilt as commands",
            opts_.fromversion, targetVersion_);
    }
    adapter_.emplace(targetVersion_, opts_.target, stats_);
    // RESTORE's payload argument holds the value and a footer of ten bytes.
    bigKeyBytes_ = opts_.bigkeysize > 0
                       ? opts_.bigkeysize
                       : format_.maxBulkBytes - std::min<uint64_t>(format_.maxBulkBytes, 64);
    bigKeyBytes_ = std::min(bigKeyBytes_, kMaxHeldValue);
    // Before the replication link, while nothing waits on the source.
    session_.learnCluster();
    ReplicaConfig cfg = replicaConfig();
    cfg.resume = resume.value;
    auto l = ReplicaLink::open(opts_.from);
    if (!l.ok()) return l.err;
    link_ = std::move(l.value);
    // Whatever the source is doing, a lost target stops reading it now; a cluster target's
    // master is looked for again instead.
    if (target_) target_->onFailure([link = link_.get()] { link->socket().shutdownRead(); });
    if (auto err = link_->handshake(cfg)) return err;
    if (cfg.resume && link_->continued()) {
        stats_.targetFaults.checkpointResumes.fetch_add(1, std::memory_order_relaxed);
        stats_.phase = Phase::Incremental;
        resumable_ = true;
        // The manager waits for the marker once per shard; the target holds the copy already.
        markerWritten_ = true;
        logf(
            "%s: no full copy needed, the source continues at the target's checkpoint, "
            "offset %lld",
            kSyncDoneMarker, static_cast<long long>(cfg.resume->offset));
    } else if (cfg.resume) {
        logf(
            "FULL RESYNC: source %s cannot continue at the target's checkpoint, offset %lld: "
            "copying its whole snapshot with REPLACE; keys deleted on the source meanwhile may "
            "remain on the target (quorel verify finds them)",
            printable(opts_.from).c_str(), static_cast<long long>(cfg.resume->offset));
    }
    return {};
}

// A standalone target's checkpoint of an earlier run: where the source is asked to continue.
// A full copy of that run left unfinished is copied again over its keys.
Result<std::optional<StreamStart>> Syncer::checkpointAtStart() {
    if (cluster_) return clusterCheckpointAtStart();
    auto c = readCheckpoint(opts_.target, opts_.auth, opts_.from);
    if (!c.ok()) return {std::nullopt, c.err};
    if (!c.value) return {std::nullopt, {}};
    replaceKeys_ = true;
    if (c.value->snapshot) {
        logf(
            "target %s holds a full copy of %s an earlier run began and did not finish: "
            "copying again with REPLACE",
            printable(opts_.target).c_str(), printable(opts_.from).c_str());
        return {std::nullopt, {}};
    }
    sourceDb_ = c.value->db;
    logf("target %s holds a checkpoint of %s: replication id %s, offset %lld; resuming there",
         printable(opts_.target).c_str(), printable(opts_.from).c_str(),
         printable(c.value->replId).c_str(), static_cast<long long>(c.value->offset));
    return {StreamStart{c.value->replId, c.value->offset}, {}};
}

// A cluster target's slot checkpoints: the source continues at the lowest, and each slot's
// commands up to its own checkpoint are passed over.
Result<std::optional<StreamStart>> Syncer::clusterCheckpointAtStart() {
    ClusterResume plan = planClusterResume(cluster_->takeCheckpoints());
    switch (plan.kind) {
        case ClusterResume::Kind::Fresh:
            return {std::nullopt, {}};
        case ClusterResume::Kind::CopyAgain:
            replaceKeys_ = true;
            logf("target cluster %s %s for %s: copying again with REPLACE",
                 printable(opts_.target).c_str(), plan.why.c_str(), printable(opts_.from).c_str());
            return {std::nullopt, {}};
        case ClusterResume::Kind::Continue:
            break;
    }
    replaceKeys_ = true;
    sourceDb_ = plan.at.db;
    cluster_->skipApplied(std::move(plan.applied));
    logf(
        "target cluster %s holds checkpoints of %s in every hash slot: replication id %s, "
        "lowest offset %lld; resuming there",
        printable(opts_.target).c_str(), printable(opts_.from).c_str(),
        printable(plan.at.replId).c_str(), static_cast<long long>(plan.at.offset));
    return {StreamStart{plan.at.replId, plan.at.offset}, {}};
}

// Once the source has taken the tool, a lost connection is ridden out: reconnect, continue
// where the target stands, or copy again.
Error Syncer::copy() {
    if (auto err = connect()) return err;
    for (;;) {
        Error err = follow();
        if (target_ && target_->connectionLost()) {
            if (auto err = recoverTarget(target_->failure())) return err;
            continue;
        }
        if ((target_ && target_->failure()) || !link_->lost()) return err;
        ReplicaConfig cfg = replicaConfig();
        if (resumable_) cfg.resume = StreamStart{start_.replId, stats_.replOffset.load()};
        auto next = session_.reconnect(std::move(cfg), err.msg);
        if (!next.ok()) return next.err;
        if (auto err = useLink(std::move(next.value))) return err;
    }
}

// Everything one link to the source brings: the snapshot unless the source continued, then
// the command stream until the link ends.
Error Syncer::follow() {
    start_ = link_->fullResync();
    stats_.replOffset = start_.offset;
    if (!link_->continued()) {
        const PayloadHeader& h = link_->header();
        stats_.snapshotRead = 0;
        stats_.snapshotTotal = h.endMarked ? -1 : static_cast<int64_t>(h.length);
        logf("source %s: full sync started, %s", printable(session_.addr()).c_str(),
             h.endMarked ? "diskless transfer"
                         : ("snapshot of " + humanBytes(static_cast<double>(h.length))).c_str());
    }
    if (!opts_.sockfile.empty()) {
        auto s = SpillInput::open(opts_.sockfile, opts_.filesize, link_->socket());
        if (!s.ok()) return s.err;
        spill_ = std::move(s.value);
        link_->reader().setInput(spill_.get());
    }
    std::jthread ticker([this](std::stop_token st) { tick(st); });
    if (!link_->continued()) {
        resumable_ = false;
        ++fullCopies_;
        stats_.phase = Phase::FullCopy;
        copyStart_ = Clock::now();
        if (auto err = fullCopy()) return err;
        resumable_ = !start_.replId.empty();
        session_.recovered();
    }
    return followStream();
}

// The spill file and the target's wake-up follow the new link. A snapshot replaces what the
// old link left half done: an unfinished transaction on the target is dropped, since the
// snapshot holds its effect if the source ran it.
Error Syncer::useLink(std::unique_ptr<ReplicaLink> next) {
    if (target_) target_->onFailure(nullptr);
    spill_.reset();
    link_ = std::move(next);
    if (target_) target_->onFailure([link = link_.get()] { link->socket().shutdownRead(); });
    if (link_->continued()) return {};
    sourceDb_ = 0;
    inMulti_ = false;
    if (cluster_) {
        cluster_->dropTransaction();
        return {};
    }
    return discardBatch();
}

// The source's link was cut when the target went; what the target had not committed is read
// again from the source's backlog, from the checkpoint on. Nothing is held meanwhile.
Error Syncer::recoverTarget(const Error& why) {
    target_->onFailure(nullptr);
    spill_.reset();
    link_.reset();
    auto c = reconnectTarget(why);
    if (!c.ok()) {
        targetGaveUp_ = c.err;
        return c.err;
    }
    targetDb_ = 0;
    inMulti_ = multiSent_ = false;
    batch_.reset();
    batchNames_.clear();
    forgetUnanswered();
    ReplicaConfig cfg = replicaConfig();
    std::string lostWhy = "target ";
    lostWhy += printable(opts_.target);
    lostWhy += " back: reopening the source";
    if (c.value && !c.value->snapshot) {
        cfg.resume = StreamStart{c.value->replId, c.value->offset};
        sourceDb_ = c.value->db;
        lostWhy += " at the target's checkpoint, offset " + std::to_string(c.value->offset);
    } else {
        replaceKeys_ = true;
        lostWhy += " for a full copy: the target holds no finished one";
    }
    auto next = session_.reconnect(std::move(cfg), lostWhy);
    if (!next.ok()) return next.err;
    return useLink(std::move(next.value));
}

// Back-off as for the source, bounded by --retry-for from the loss on; the checkpoint is read
// first, on a connection of its own.
Result<std::optional<Checkpoint>> Syncer::reconnectTarget(const Error& why) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(opts_.retryForMs);
    logf("%s; trying to get it back for up to %s", why.msg.c_str(),
         formatDuration(opts_.retryForMs).c_str());
    Backoff backoff(std::chrono::milliseconds(100), std::chrono::seconds(2));
    std::string last = why.msg;
    for (int attempt = 1;; ++attempt) {
        if (Clock::now() >= deadline) {
            std::string msg = "waited " + formatDuration(opts_.retryForMs);
            msg += " for the target ";
            msg += printable(opts_.target);
            msg += " to come back, in vain; last: ";
            msg += last;
            return {std::nullopt, Error{std::move(msg)}};
        }
        auto c = readCheckpoint(opts_.target, opts_.auth, opts_.from);
        Result<std::unique_ptr<Target>> t{nullptr, c.err};
        if (c.ok())
            t = Target::connect(opts_.target, opts_.auth, stats_, opts_.targetTimeoutSec,
                                copyClientName(opts_.from));
        if (t.ok()) {
            target_ = std::move(t.value);
            stats_.targetFaults.reconnects.fetch_add(1, std::memory_order_relaxed);
            logf("target %s: reconnected after %d attempts", printable(opts_.target).c_str(),
                 attempt);
            return c;
        }
        last = t.err.msg;
        auto wait = std::min<Clock::duration>(backoff.next(), deadline - Clock::now());
        if (wait > Clock::duration::zero()) std::this_thread::sleep_for(wait);
    }
}

void Syncer::logProgress(double seconds) {
    uint64_t read = stats_.snapshotRead.load();
    int64_t total = stats_.snapshotTotal.load();
    std::string of = total >= 0 ? " of " + humanBytes(static_cast<double>(total)) : "";
    logf("full sync: %s%s read, %llu keys restored, %llu skipped, %llu failed, %s/s",
         humanBytes(static_cast<double>(read)).c_str(), of.c_str(),
         static_cast<unsigned long long>(stats_.keysRestored.load()),
         static_cast<unsigned long long>(stats_.keysSkipped.load()),
         static_cast<unsigned long long>(stats_.keysFailed.load()),
         humanBytes(seconds > 0 ? static_cast<double>(read) / seconds : 0).c_str());
}

// Once a second: an ACK, so the source neither drops us nor holds back its stream; every
// few seconds of the full copy, a progress line.
void Syncer::tick(std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    auto lastProgress = Clock::now();
    for (;;) {
        {
            std::unique_lock lock(mu);
            if (cv.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; })) return;
            if (stop.stop_requested()) return;
        }
        // A failed write shows up as a read error on the main thread.
        (void)link_->sendAck(stats_.replOffset.load());
        auto now = Clock::now();
        if (stats_.phase.load() == Phase::FullCopy &&
            now - lastProgress >= std::chrono::seconds(5)) {
            lastProgress = now;
            logProgress(std::chrono::duration<double>(now - copyStart_).count());
        }
    }
}

SyncEnd runSync(const SyncOptions& opts, Stats& stats) {
    Syncer s(opts, stats);
    SyncEnd end = s.run();
    if (end.err) stats.setLastError(end.err.msg);
    return end;
}
