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
#include "numbers.h"
#include "sync_contract.h"
#include "wire/slot_map.h"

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
    adapter_.emplace(opened.value.terms.payloads(), opts_.target, stats_);
    keys_.emplace(*target_, opened.value.terms, stats_);
    snapshot_.emplace(*target_, *keys_, *adapter_, filter_, stats_);
    stream_.emplace(*target_, *adapter_, filter_, stats_, opened.value.terms.format.commands);
    watchMoves();
    const ResumePoint resume = target_->resumePoint();
    if (resume.kind != ResumePoint::Kind::Fresh) replaceKeys_ = true;
    std::optional<Checkpoint> at;
    if (resume.kind == ResumePoint::Kind::Continue) {
        at = resume.at;
        stream_->restart(at->db);
    }
    return openLink(at);
}

// A cluster source may move slots between its masters while they are copied: this copy keeps
// its record on the target before it asks its source for a snapshot.
void CopySession::watchMoves() {
    if (session_.shardId().empty()) return;
    SlotMoves::Options o{session_.shardId(), opts_.from,          sourceAccess(opts_),
                         opts_.target,       targetAccess(opts_), session_.shardSlots(),
                         opts_.retryForMs};
    auto m = SlotMoves::open(std::move(o), *target_, stats_);
    if (!m.ok()) {
        logf(
            "slot moves: %s; keys the source moves between its masters during the copy are not "
            "waited for",
            m.err.msg.c_str());
        return;
    }
    moves_ = std::move(m.value);
    keys_->setGate(moves_.get());
    stream_->setGate(moves_.get());
}

// The first link to the source: a continuation at the target's checkpoint where it has one.
// A snapshot the source began and could not send is a failed full copy like any later one.
Error CopySession::openLink(const std::optional<Checkpoint>& resume) {
    ReplicaConfig cfg = replicaConfig();
    if (resume) cfg.resume = StreamStart{resume->replId, resume->offset};
    // Asked before the replication link opens, which then has the source's full attention.
    readSourceSize(opts_.from, sourceAccess(opts_), stats_);
    auto l = ReplicaLink::open(opts_.from, opts_.fromTls);
    if (!l.ok()) return l.err;
    link_ = std::move(l.value);
    // Whatever the source is doing, a lost target stops reading it now.
    target_->onLost([link = link_.get()] { link->socket().shutdownRead(); });
    Error handshake;
    {
        SnapshotWait waiting(opts_.from, stats_);
        handshake = link_->handshake(cfg);
    }
    if (Error err = handshake) {
        if (!link_->snapshotBegun() || !(err.connectionLost() || err.kind == ErrorKind::Protocol))
            return err;
        const bool beforeSnapshot = link_->snapshotPending();
        dropLink();
        if (Error e = session_.fullCopyFailed(err, beforeSnapshot)) return e;
        auto next = session_.reconnect(cfg, err.msg, "its first snapshot did not arrive");
        if (!next.ok()) return next.err;
        if (Error e = useLink(std::move(next.value))) return e;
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
        if (failed) return err;
        if (copyFailed_ && (err.connectionLost() || err.kind == ErrorKind::Protocol)) {
            dropLink();
            if (Error e = session_.fullCopyFailed(err, false)) return e;
        } else if (!err.connectionLost()) {
            return err;
        }
        ReplicaConfig cfg = replicaConfig();
        if (resumable_) cfg.resume = StreamStart{start_.replId, stats_.replOffset.load()};
        const char* fullWhy = copyFailed_ ? "the last snapshot did not arrive whole"
                                          : "the stream's position is not known";
        auto next = session_.reconnect(std::move(cfg), err.msg, fullWhy);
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
    copyFailed_ = false;
    if (!link_->continued()) {
        if (moves_) moves_->copying(start_);
        resumable_ = false;
        ++fullCopies_;
        stats_.phase = Phase::FullCopy;
        copyStart_ = Clock::now();
        keys_->setReplace(replacesKeys());
        auto copied = snapshot_->copy(*link_, session_.addr(), start_, copyStart_, !markerWritten_);
        if (!copied.ok()) {
            copyFailed_ = true;
            return copied.err;
        }
        markerWritten_ = true;
        resumable_ = !start_.replId.empty();
        session_.recovered();
    }
    stream_->setHistory(resumable_ ? start_.replId : std::string());
    if (moves_) moves_->streaming(resumable_ ? start_.replId : std::string());
    StreamInput in{link_->reader(),
                   [this](int64_t at) { return link_->sendAck(at); },
                   session_.addr(),
                   [this] { session_.recovered(); },
                   [this](int64_t db, const std::string& key) { return readSourceKey(db, key); },
                   [this](const std::string& why) { recordDivergence(why); }};
    return stream_->follow(in, start_.offset);
}

// One transaction on a connection of its own: the value, its time to live and the source's
// offset, all of one moment.
Result<SourceValue> CopySession::readSourceKey(int64_t db, const std::string& key) {
    if (!sourceReader_ || !sourceReader_->valid()) {
        auto c = RespConn::open(session_.addr(), "source", {sourceAccess(opts_), 5000, 10});
        if (!c.ok()) return {{}, c.err};
        sourceReader_ = std::move(c.value);
    }
    RespConn& c = *sourceReader_;
    c.append({"SELECT", std::to_string(db)});
    c.append({"MULTI"});
    c.append({"DUMP", key});
    c.append({"PTTL", key});
    c.append({"INFO", "replication"});
    c.append({"EXEC"});
    Reply r;
    Error err = c.flush();
    for (int i = 0; i < 6 && !err; ++i) err = c.read(r);
    if (!err && (r.type != Reply::Type::Array || r.elements.size() != 3))
        err = Error{c.name() + ": the transaction reading " + printable(key) +
                    " failed: " + printable(r.str)};
    if (err) {
        sourceReader_.reset();
        return {{}, err};
    }
    SourceValue v;
    v.exists = r.elements[0].type == Reply::Type::Bulk;
    v.payload = r.elements[0].str;
    v.pttl = r.elements[1].integer;
    auto offset = parseInt64(infoField(r.elements[2].str, "master_repl_offset"));
    v.offset = offset.ok() ? offset.value : -1;
    return {std::move(v), {}};
}

// Kept on the target for quorel verify, on a connection of its own: it is no write of the
// source's. What cannot be recorded is in the log and /stats all the same.
void CopySession::recordDivergence(const std::string& why) {
    auto conn = RespConn::open(opts_.target, "target",
                               targetCallOptions(targetAccess(opts_), opts_.targetTimeoutSec));
    if (!conn.ok()) return;
    auto cluster = isClusterNode(conn.value);
    if (cluster.ok() && cluster.value) {
        auto map = readSlotMap(conn.value);
        const std::string* owner = map.ok() ? map.value.ownerOfKey(kDivergencesKey) : nullptr;
        if (!owner) return;
        auto there = RespConn::open(*owner, "target",
                                    targetCallOptions(targetAccess(opts_), opts_.targetTimeoutSec));
        if (!there.ok()) return;
        conn.value = std::move(there.value);
    }
    const std::string entry = printable(session_.addr()) + " " + why;
    (void)conn.value.call({"RPUSH", kDivergencesKey, entry});
    (void)conn.value.call({"LTRIM", kDivergencesKey, std::to_string(-kDivergencesKept), "-1"});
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

// A link that failed is closed before the source is asked why and tried again.
void CopySession::dropLink() {
    target_->onLost(nullptr);
    spill_.reset();
    link_.reset();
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
    auto next = session_.reconnect(std::move(cfg), lostWhy,
                                   "the target holds no finished copy (it came back without one)");
    if (!next.ok()) return next.err;
    return useLink(std::move(next.value));
}

void CopySession::logProgress(double seconds) {
    uint64_t read = stats_.snapshotRead.load();
    int64_t total = stats_.snapshotTotal.load();
    std::string of = total >= 0 ? " of " + humanBytes(static_cast<double>(total)) : "";
    const auto now = Clock::now();
    if (read != progressRead_ || read == 0) {
        progressRead_ = read;
        quietSince_ = now;
    } else {
        // Said of the side that is slow: the target is waiting for what the source has not sent.
        const auto quiet = std::chrono::duration_cast<std::chrono::seconds>(now - quietSince_);
        logf(
            "full sync: the source %s sent no snapshot byte for %lld s (%s%s read); a slow "
            "source: the link is given up only after 60 s without a byte",
            printable(session_.addr()).c_str(), static_cast<long long>(quiet.count()),
            humanBytes(static_cast<double>(read)).c_str(), of.c_str());
        return;
    }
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
