#include "target/standalone_target.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "cli/options.h"
#include "escape.h"
#include "log.h"
#include "resp.h"
#include "target/own_clients.h"
#include "wire/backoff.h"
#include "wire/resp_conn.h"

using Clock = std::chrono::steady_clock;

Result<std::optional<Checkpoint>> readCheckpoint(const SyncCall& call, const std::string& key) {
    auto r = call({"HGET", key, kPosField});
    if (r.ok() && r.value.isError() && r.value.str.rfind("WRONGTYPE", 0) == 0)
        r = call({"GET", key});
    if (!r.ok()) return {std::nullopt, r.err};
    if (r.value.isError())
        return {std::nullopt,
                Error{"reading the checkpoint: " + printable(r.value.str), ErrorKind::Refused}};
    if (r.value.type != Reply::Type::Bulk) return {std::nullopt, {}};
    auto c = parseCheckpoint(r.value.str);
    if (!c.ok()) return {std::nullopt, c.err};
    return {c.value, {}};
}

namespace {

// What a checkpoint found at start tells the copy, said in one line.
ResumePoint resumeFrom(const std::optional<Checkpoint>& c, const std::string& target,
                       const std::string& source) {
    if (!c) return {};
    if (c->snapshot) {
        logf(
            "target %s holds a full copy of %s an earlier run began and did not finish: "
            "copying again with REPLACE",
            printable(target).c_str(), printable(source).c_str());
        return {ResumePoint::Kind::CopyAgain, {}};
    }
    logf("target %s holds a checkpoint of %s: replication id %s, offset %lld; resuming there",
         printable(target).c_str(), printable(source).c_str(), printable(c->replId).c_str(),
         static_cast<long long>(c->offset));
    return {ResumePoint::Kind::Continue, *c};
}

}  // namespace

Result<std::unique_ptr<StandaloneTarget>> StandaloneTarget::open(const Options& o, Stats& stats) {
    std::unique_ptr<StandaloneTarget> t(new StandaloneTarget(o, stats));
    t->ckptKey_ = checkpointKey(o.source);
    {
        auto claim = RespConn::open(o.addr, "target", targetCallOptions(o.auth, o.timeoutSec));
        if (!claim.ok()) return {nullptr, claim.err};
        if (Error e = t->takeEarlierForm(claim.value)) return {nullptr, e};
        if (Error e = claimTarget(claim.value, t->ckptKey_, o.runId)) return {nullptr, e};
    }
    auto c = t->connectAgain({CopyClients::Which::AllBut, o.runId});
    if (!c.ok()) return {nullptr, c.err};
    t->resume_ = resumeFrom(c.value, o.addr, o.source);
    return {std::move(t), {}};
}

// A checkpoint an earlier release left as a string becomes the hash it is now.
Error StandaloneTarget::takeEarlierForm(RespConn& conn) {
    auto type = conn.call({"TYPE", ckptKey_});
    if (!type.ok()) return type.err;
    if (type.value.str != "string") return {};
    auto earlier = readCheckpoint(callOn(conn), ckptKey_);
    if (!earlier.ok()) return earlier.err;
    if (auto del = conn.call({"DEL", ckptKey_}); !del.ok()) return del.err;
    if (!earlier.value) return {};
    auto set = conn.call({"HSET", ckptKey_, kPosField, formatCheckpoint(*earlier.value)});
    return set.err;
}

// The other connections go first; the claim is checked and the checkpoint read on the copying
// connection itself, before anything is sent on it.
Result<std::optional<Checkpoint>> StandaloneTarget::connectAgain(const CopyClients& pick) {
    {
        auto reader = RespConn::open(o_.addr, "target", targetCallOptions(o_.auth, o_.timeoutSec));
        if (!reader.ok()) return {std::nullopt, reader.err};
        endCopyingClients(reader.value, o_.source, pick);
    }
    std::optional<Checkpoint> found;
    auto conn = TargetConn::connect(o_.addr, o_.auth, stats_, o_.timeoutSec,
                                    copyClientName(o_.source, o_.runId),
                                    [&](const SyncCall& call) -> Error {
                                        if (Error e = checkOwner(call, ckptKey_, o_.runId))
                                            return e;
                                        auto c = readCheckpoint(call, ckptKey_);
                                        if (!c.ok()) return c.err.within("target " + o_.addr);
                                        found = c.value;
                                        return {};
                                    });
    if (!conn.ok()) return {std::nullopt, conn.err};
    conn_ = std::move(conn.value);
    conn_->setOnHeld([this](int64_t offset) { raiseHeld(offset); });
    if (found && !found->snapshot) raiseHeld(found->offset);
    return {found, {}};
}

// False when the target has no database db; the first time for each, one line says so.
bool StandaloneTarget::takes(int64_t, int64_t db) {
    int64_t count = conn_->databases();
    if (db >= 0 && db < count) return true;
    if (missingDbs_.insert(db).second) {
        logf("target %s has no database %lld (it has %lld): skipping what goes there",
             o_.addr.c_str(), static_cast<long long>(db), static_cast<long long>(count));
    }
    return false;
}

Error StandaloneTarget::beginSnapshot() {
    Checkpoint copying;
    copying.snapshot = true;
    return writeCheckpoint(copying);
}

Error StandaloneTarget::loadFunction(const std::string& code) {
    return conn_->send(encodeCommand({"FUNCTION", "LOAD", "REPLACE", code}),
                       {Pending::Kind::Function, "FUNCTION LOAD"});
}

Error StandaloneTarget::sendKey(const KeyCommand& c) {
    if (auto err = selectTarget(c.db, {})) return err;
    return conn_->send(c.encoded, {.kind = c.kind, .what = c.key, .held = c.held});
}

std::optional<RebuildSink::LongArgument> StandaloneTarget::longArguments(const std::string& key,
                                                                         int64_t db) {
    return RebuildSink::LongArgument{
        [this, &key, db](std::span<const std::string_view> head, uint64_t length) -> Error {
            if (auto err = selectTarget(db, {})) return err;
            if (auto err = conn_->beginCommand(head.size() + 1, {Pending::Kind::Rebuild, key}))
                return err;
            for (std::string_view arg : head)
                if (auto err = conn_->argument(arg)) return err;
            return conn_->beginArgument(length);
        },
        [this](std::string_view piece) { return conn_->argumentBytes(piece); }};
}

// Where the stream starts, so that a new run does not copy again what the target holds.
Error StandaloneTarget::endSnapshot(const StreamStart& start) {
    if (start.replId.empty()) return {};
    if (auto err = writeCheckpoint({false, start.replId, start.offset, 0}, start.offset))
        return err;
    return conn_->drain();
}

// Waits for the SELECT's answer: whatever followed a refused one would land in the database
// before it. before is where a batch it ends leaves the checkpoint.
Error StandaloneTarget::selectTarget(int64_t db, const StreamPlace& before) {
    if (db == targetDb_) return {};
    // A batch ends first, unless it holds a source transaction: its SELECT is answered by EXEC.
    if (multiSent_ && !inMulti_) {
        if (auto err = commitBatch(before)) return err;
    }
    targetDb_ = db;
    std::string n = std::to_string(db);
    if (auto err = sendOwn(encodeCommand({"SELECT", n}), "SELECT " + n)) return err;
    return conn_->drain();
}

Error StandaloneTarget::apply(const CommandArgs& argv, int64_t targetDb, const StreamPlace& at) {
    // A batch the SELECT ends holds the stream up to this command.
    StreamPlace before = at;
    before.end = at.start;
    if (auto err = selectTarget(targetDb, before)) return err;
    return sendInBatch(argv, at);
}

// A command into the tool's open transaction, opened first when none is.
Error StandaloneTarget::sendInBatch(const CommandArgs& argv, const StreamPlace& at) {
    if (!multiSent_) {
        multiSent_ = true;
        // Until the batch's EXEC is answered, the target holds none of it.
        batchStart_ = at.start;
        stats_.acks.sent(at.start);
        if (auto err = conn_->send(encodeCommand({"MULTI"}), {Pending::Kind::Internal, "MULTI"})) {
            return err;
        }
    }
    batch_.add(encodedSize(argv));
    std::string name(argv[0]);
    batchNames_.push_back({name, true});
    // Counted when the EXEC is answered, by what it says each command did: QUEUED applies
    // nothing yet.
    return conn_->sendArgs(argv, {Pending::Kind::Queued, std::move(name)});
}

Error StandaloneTarget::advanced(const StreamPlace& at, bool sourceIdle) {
    if (batch_.due(sourceIdle, inMulti_)) return commitBatch(at);
    // What moves the stream and applies nothing (the source's pings, commands filtered out)
    // moves the checkpoint too once the source is quiet, so that it reaches the source's offset.
    if (!sourceIdle || !batch_.empty() || inMulti_ || at.replId.empty() || at.end <= checkpointAt_)
        return {};
    return writeCheckpoint({false, at.replId, at.end, at.sourceDb}, at.end);
}

void StandaloneTarget::raiseHeld(int64_t offset) {
    int64_t was = held_.load();
    while (offset > was && !held_.compare_exchange_weak(was, offset)) {
    }
}

// The batch and the checkpoint after its last command take effect together or not at all.
Error StandaloneTarget::commitBatch(const StreamPlace& through) {
    const bool placed = !through.replId.empty();
    if (placed) {
        if (auto err = writeCheckpoint({false, through.replId, through.end, through.sourceDb}))
            return err;
    }
    multiSent_ = false;
    batch_.reset();
    Pending exec{Pending::Kind::Exec, "EXEC"};
    exec.batch = std::exchange(batchNames_, {});
    // The EXEC answers for the batch; the hold taken when it opened goes once the EXEC is out.
    exec.streamStart = batchStart_.value_or(-1);
    exec.heldThrough = placed ? through.end : -1;
    Error err = conn_->send(encodeCommand({"EXEC"}), std::move(exec));
    if (batchStart_) stats_.acks.answered(*batchStart_);
    batchStart_.reset();
    return err;
}

// A snapshot replaces what the open batch held: the snapshot has its effect if the source
// applied it.
Error StandaloneTarget::dropOpen() {
    inMulti_ = false;
    batch_.reset();
    if (batchStart_) stats_.acks.answered(*batchStart_);
    batchStart_.reset();
    batchNames_.clear();
    if (!std::exchange(multiSent_, false)) return {};
    return conn_->send(encodeCommand({"DISCARD"}), {Pending::Kind::Internal, "DISCARD"});
}

// In database 0, whichever the connection has selected, and back.
Error StandaloneTarget::writeCheckpoint(const Checkpoint& c, int64_t heldThrough) {
    checkpointAt_ = c.snapshot ? -1 : c.offset;
    const std::string back = std::to_string(targetDb_);
    if (targetDb_ != 0) {
        if (auto err = sendOwn(encodeCommand({"SELECT", "0"}), "SELECT 0")) return err;
    }
    if (auto err = sendOwn(encodeCommand({"HSET", ckptKey_, kPosField, formatCheckpoint(c)}),
                           "HSET checkpoint", heldThrough))
        return err;
    if (targetDb_ == 0) return {};
    return sendOwn(encodeCommand({"SELECT", back}), "SELECT " + back);
}

// One of the tool's own commands; inside the open batch, its place in EXEC's answer is noted.
Error StandaloneTarget::sendOwn(std::string_view encoded, std::string what, int64_t heldThrough) {
    if (multiSent_) batchNames_.push_back({what, false});
    Pending p{Pending::Kind::Internal, std::move(what)};
    p.heldThrough = heldThrough;
    return conn_->send(encoded, std::move(p));
}

// Back-off as for the source, bounded by --retry-for from the loss on; the checkpoint is read
// first, on a connection of its own. What the lost connection had not committed is read again
// from the source, so nothing of it is kept.
Result<ResumePoint> StandaloneTarget::reconnect(const Error& why, int64_t retryForMs) {
    conn_->onFailure(nullptr);
    const auto deadline = Clock::now() + std::chrono::milliseconds(retryForMs);
    logf("%s; trying to get it back for up to %s", why.msg.c_str(),
         formatDuration(retryForMs).c_str());
    Backoff backoff(std::chrono::milliseconds(100), std::chrono::seconds(2));
    std::string last = why.msg;
    for (int attempt = 1;; ++attempt) {
        if (Clock::now() >= deadline) {
            return {{},
                    Error{"waited " + formatDuration(retryForMs) + " for the target " +
                          printable(o_.addr) + " to come back, in vain; last: " + last}};
        }
        auto c = connectAgain({CopyClients::Which::Only, o_.runId});
        if (c.err.kind == ErrorKind::Superseded) return {{}, c.err};
        if (c.ok()) {
            stats_.targetFaults.reconnects.fetch_add(1, std::memory_order_relaxed);
            logf("target %s: reconnected after %d attempts", printable(o_.addr).c_str(), attempt);
            targetDb_ = 0;
            checkpointAt_ = -1;
            inMulti_ = multiSent_ = false;
            batch_.reset();
            batchNames_.clear();
            batchStart_.reset();
            if (!c.value || c.value->snapshot) return {ResumePoint{}, {}};
            return {ResumePoint{ResumePoint::Kind::Continue, *c.value}, {}};
        }
        last = c.err.msg;
        auto wait = std::min<Clock::duration>(backoff.next(), deadline - Clock::now());
        if (wait > Clock::duration::zero()) std::this_thread::sleep_for(wait);
    }
}
