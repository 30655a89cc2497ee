// This copy's own record: written as starting before the source is asked for a snapshot, then
// kept where the copy stands, with the slots it may still write; and the others' records, read
// every so often, for the copy thread's waits and to know when another copy waits for this one.

#include "copy/slot_moves.h"

#include <condition_variable>
#include <functional>

#include "escape.h"
#include "log.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kPublishEvery = 100ms;
constexpr auto kPublishHurried = 2ms;
constexpr auto kOthersEvery = 500ms;
constexpr auto kShardEvery = 1s;

}  // namespace

Result<std::pair<ShardMoves, NodeOffset>> SlotMoves::askShard(
    NodeProbe& own, const std::function<NodeProbe&(const std::string&)>& node) {
    auto got = own.shard();
    if (!got.ok() || got.value.first.selfIsMaster) return got;
    ShardMoves& view = got.value.first;
    auto master = view.addrOf.find(view.masterId);
    if (master == view.addrOf.end()) return got;
    auto m = node(master->second).shard();
    if (m.ok()) {
        view.migrating = std::move(m.value.first.migrating);
        view.importing = std::move(m.value.first.importing);
    }
    return got;
}

SlotMoves::SlotMoves(Options o, TargetWriter& writer, Stats& stats)
    : o_(std::move(o)),
      writer_(writer),
      stats_(stats),
      store_(o_.target, o_.targetAccess),
      waitStore_(o_.target, o_.targetAccess),
      ownNode_(o_.source, o_.sourceAccess) {
    mine_.addr = o_.source;
    mine_.slots = o_.slots;
    mine_.slots.resize(kClusterSlots, false);
    served_ = mine_.slots;
    for (size_t s = 0; s < kClusterSlots; ++s) written_[s] = started_[s] = mine_.slots[s];
}

SlotMoves::~SlotMoves() = default;

Result<std::unique_ptr<SlotMoves>> SlotMoves::open(Options o, TargetWriter& writer, Stats& stats) {
    std::unique_ptr<SlotMoves> m(new SlotMoves(std::move(o), writer, stats));
    if (Error e = m->publish()) return {nullptr, e};
    m->refreshOthers(m->waitStore_);
    m->watchShard();
    m->thread_ = std::jthread([p = m.get()](std::stop_token stop) { p->run(stop); });
    return {std::move(m), {}};
}

void SlotMoves::copying(const StreamStart& start) {
    std::lock_guard lock(mu_);
    mine_.state = MoveRecord::State::Copying;
    mine_.replId = start.replId;
    mine_.offset = start.replId.empty() ? -1 : start.offset;
}

void SlotMoves::streaming(const std::string& replId) {
    std::lock_guard lock(mu_);
    mine_.state = MoveRecord::State::Stream;
    mine_.replId = replId;
    mine_.offset = replId.empty() ? -1 : writer_.heldThrough();
}

void SlotMoves::run(std::stop_token stop) {
    std::mutex sleepMu;
    std::condition_variable_any sleeper;
    auto nextOthers = Clock::now() + kOthersEvery;
    auto nextShard = Clock::now() + kShardEvery;
    std::string lastProblem;
    while (!stop.stop_requested()) {
        Error e = publish();
        // Said once per kind of trouble: the record is written again on the next round.
        if (e && e.msg != lastProblem) logf("slot moves: %s", e.msg.c_str());
        lastProblem = e.msg;
        const auto now = Clock::now();
        if (now >= nextOthers) {
            refreshOthers(store_);
            nextOthers = now + kOthersEvery;
        }
        if (now >= nextShard) {
            watchShard();
            nextShard = now + kShardEvery;
        }
        const bool hurried = writer_.heldThrough() >= 0 && [&] {
            std::lock_guard lock(mu_);
            return ownMoves_ || waiting_.load() > 0;
        }();
        std::unique_lock lock(sleepMu);
        sleeper.wait_for(lock, stop, hurried ? kPublishHurried : kPublishEvery,
                         [] { return false; });
    }
}

// Writes the record when it changed: the copy's progress shows in offset, or while it copies a
// snapshot, in beat.
Error SlotMoves::publish() {
    MoveRecord r;
    {
        std::lock_guard lock(mu_);
        if (mine_.state == MoveRecord::State::Stream && !mine_.replId.empty()) {
            const int64_t held = writer_.heldThrough();
            if (held > mine_.offset) mine_.offset = held;
        }
        if (mine_.state == MoveRecord::State::Copying) mine_.beat = stats_.snapshotRead.load();
        settleLeaving(mine_.offset);
        mine_.waiting = waiting_.load() > 0;
        r = mine_;
    }
    std::string text = formatMoveRecord(r);
    if (text == published_) return {};
    if (Error e = store_.put(o_.shardId, r)) return e;
    published_ = std::move(text);
    return {};
}

void SlotMoves::refreshOthers(MoveStore& store) {
    auto all = store.all();
    if (!all.ok()) return;
    all.value.erase(o_.shardId);
    bool othersWait = false;
    for (const auto& [id, r] : all.value) othersWait = othersWait || r.waiting;
    std::lock_guard lock(mu_);
    others_ = std::move(all.value);
    othersVersion_.fetch_add(1);
    writer_.hurry(ownMoves_ || othersWait);
}

// The source's own view: its slots on the move, which the copy keeps in its record, and the
// slots it no longer serves, which leave the record once the copy has passed their departure.
void SlotMoves::watchShard() {
    auto got = askShard(ownNode_, [this](const std::string& addr) -> NodeProbe& {
        if (!masterNode_ || masterNode_->addr() != addr) masterNode_.emplace(addr, o_.sourceAccess);
        return *masterNode_;
    });
    if (got.ok()) takeView(got.value.first, got.value.second.offset);
}

void SlotMoves::takeView(const ShardMoves& view, int64_t offset) {
    std::lock_guard lock(mu_);
    served_ = view.slots;
    migrating_ = view.migrating;
    importingFrom_ = view.importing;
    viewAt_ = Clock::now();
    for (const auto& [id, addr] : view.addrOf) addrOf_[id] = addr;
    ownMoves_ = !view.migrating.empty() || !view.importing.empty();
    for (int s = 0; s < kClusterSlots; ++s) {
        const size_t i = static_cast<size_t>(s);
        if (view.slots[i] || view.importing.count(s)) {
            mine_.slots[i] = true;
            leaving_.erase(s);
        } else if (mine_.slots[i] && !leaving_.count(s)) {
            leaving_[s] = offset;
        }
    }
}

// Holds mu_.
void SlotMoves::settleLeaving(int64_t held) {
    if (mine_.state != MoveRecord::State::Stream || held < 0) return;
    for (auto it = leaving_.begin(); it != leaving_.end();) {
        if (held < it->second) {
            ++it;
            continue;
        }
        mine_.slots[static_cast<size_t>(it->first)] = false;
        it = leaving_.erase(it);
    }
}
