#include "copy/copy_session.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "copy/copy_progress.h"
#include "copy/open_target.h"
#include "copy/sync.h"
#include "escape.h"
#include "log.h"
#include "sync_contract.h"

Error CopySession::run() {
    Error err = copy();
    if (targetGaveUp_) return targetGaveUp_.within("quorel sync");
    // A lost target cuts the source's stream short on purpose; its reason is the one to report,
    // in its own words.
    if (target_) {
        if (Error failed = target_->failure()) return failed;
    }
    return err.within("quorel sync");
}

// The target before the replication link, so that a bad one is found before the source starts
// a snapshot for us; the source's shard first, whose slots the target's checkpoints cover.
Error CopySession::connect() {
    session_.learnCluster();
    auto opened = openTarget(opts_, stats_, runId_, session_.shardSlots());
    if (!opened.ok()) return opened.err;
    target_ = std::move(opened.value.writer);
    adapter_.emplace(opened.value.terms.version, opts_.target, stats_);
    keys_.emplace(*target_, opened.value.terms, stats_);
    snapshot_.emplace(*target_, *keys_, *adapter_, filter_, stats_);
    stream_.emplace(*target_, *adapter_, filter_, stats_);
    const ResumePoint resume = target_->resumePoint();
    if (resume.kind != ResumePoint::Kind::Fresh) replaceKeys_ = true;
    std::optional<Checkpoint> at;
    if (resume.kind == ResumePoint::Kind::Continue) {
        at = resume.at;
        stream_->restart(at->db);
    }
    return openLink(at);
}

// The first link to the source: a continuation at the target's checkpoint where it has one.
Error CopySession::openLink(const std::optional<Checkpoint>& resume) {
    ReplicaConfig cfg = replicaConfig();
    if (resume) cfg.resume = StreamStart{resume->replId, resume->offset};
    auto l = ReplicaLink::open(opts_.from, opts_.fromTls);
    if (!l.ok()) return l.err;
    link_ = std::move(l.value);
    // Whatever the source is doing, a lost target stops reading it now.
    target_->onLost([link = link_.get()] { link->socket().shutdownRead(); });
    readSourceSize(opts_.from, sourceAccess(opts_), stats_);
    {
        SnapshotWait waiting(opts_.from, stats_);
        if (auto err = link_->handshake(cfg)) return err;
    }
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

// Once the source has taken the tool, a lost connection is ridden out: reconnect, continue
// where the target stands, or copy again.
Error CopySession::copy() {
    if (auto err = connect()) return err;
    for (;;) {
        Error err = follow();
        Error failed = target_->failure();
        if (failed.connectionLost()) {
            if (auto e = recoverTarget(failed)) return e;
            continue;
        }
        if (failed || !err.connectionLost()) return err;
        ReplicaConfig cfg = replicaConfig();
        if (resumable_) cfg.resume = StreamStart{start_.replId, stats_.replOffset.load()};
        auto next = session_.reconnect(std::move(cfg), err.msg);
        if (!next.ok()) return next.err;
        if (auto e = useLink(std::move(next.value))) return e;
    }
}

// Everything one link to the source brings: the snapshot unless the source continued, then
// the command stream until the link ends.
Error CopySession::follow() {
    start_ = link_->fullResync();
    stats_.replOffset = start_.offset;
    if (!link_->continued()) announceStart(link_->header());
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
        keys_->setReplace(replacesKeys());
        auto copied = snapshot_->copy(*link_, session_.addr(), start_, copyStart_, !markerWritten_);
        if (!copied.ok()) return copied.err;
        markerWritten_ = true;
        resumable_ = !start_.replId.empty();
        session_.recovered();
    }
    stream_->setHistory(resumable_ ? start_.replId : std::string());
    StreamInput in{link_->reader(), [this](int64_t at) { return link_->sendAck(at); },
                   session_.addr(), [this] { session_.recovered(); }};
    return stream_->follow(in, start_.offset);
}

void CopySession::announceStart(const PayloadHeader& h) {
    // The first copy's size was read before its handshake; a later one's is read now.
    if (fullCopies_ > 0) readSourceSize(session_.addr(), sourceAccess(opts_), stats_);
    stats_.horizon.begin(stats_);
    stats_.snapshotRead = 0;
    stats_.snapshotTotal = h.endMarked ? -1 : static_cast<int64_t>(h.length);
    logf("source %s: full sync started, %s", printable(session_.addr()).c_str(),
         h.endMarked ? "diskless transfer"
                     : ("snapshot of " + humanBytes(static_cast<double>(h.length))).c_str());
}

// The spill file and the target's wake-up follow the new link. A snapshot replaces what the
// old link left half done: an unfinished transaction on the target is dropped, since the
// snapshot holds its effect if the source ran it.
Error CopySession::useLink(std::unique_ptr<ReplicaLink> next) {
    target_->onLost(nullptr);
    spill_.reset();
    link_ = std::move(next);
    target_->onLost([link = link_.get()] { link->socket().shutdownRead(); });
    if (link_->continued()) return {};
    stream_->restart(0);
    return target_->dropOpen();
}

// The source's link was cut when the target went; what the target had not committed is read
// again from the source's backlog, from the checkpoint on. Nothing is held meanwhile.
Error CopySession::recoverTarget(const Error& why) {
    target_->onLost(nullptr);
    spill_.reset();
    link_.reset();
    auto c = target_->reconnect(why, opts_.retryForMs);
    if (!c.ok()) {
        targetGaveUp_ = c.err;
        return c.err;
    }
    // What was sent before is no longer awaited: the source sends it again.
    stats_.acks.clear();
    const bool resume = c.value.kind == ResumePoint::Kind::Continue;
    stream_->restart(resume ? std::optional(c.value.at.db) : std::nullopt);
    ReplicaConfig cfg = replicaConfig();
    std::string lostWhy = "target ";
    lostWhy += printable(opts_.target);
    lostWhy += " back: reopening the source";
    if (resume) {
        cfg.resume = StreamStart{c.value.at.replId, c.value.at.offset};
        lostWhy += " at the target's checkpoint, offset " + std::to_string(c.value.at.offset);
    } else {
        replaceKeys_ = true;
        lostWhy += " for a full copy: the target holds no finished one";
    }
    auto next = session_.reconnect(std::move(cfg), lostWhy);
    if (!next.ok()) return next.err;
    return useLink(std::move(next.value));
}

void CopySession::logProgress(double seconds) {
    logVerbatim(progressLine(stats_, seconds));
}

// Once a second: an ACK, so the source neither drops us nor holds back its stream; every
// few seconds of the full copy, a progress line.
void CopySession::tick(std::stop_token stop) {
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

Error runSync(const SyncOptions& opts, Stats& stats) {
    CopySession s(opts, stats);
    Error end = s.run();
    if (end) stats.setLastError(end.msg);
    return end;
}
