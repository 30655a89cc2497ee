// The copy thread's side of slot moves: a write to a slot another shard's copy names waits until
// its keys have left that shard's master and that copy has passed the master's offset then.

#include <functional>
#include <thread>

#include "cli/values.h"
#include "copy/slot_moves.h"
#include "escape.h"
#include "log.h"
#include "wire/backoff.h"

namespace {

using namespace std::chrono_literals;

// How often a key still on the giving master, and a giving copy behind, are looked at again.
constexpr auto kKeyPoll = 1ms;
constexpr auto kCopyPoll = 2ms;
// A wait this long is said in one line.
constexpr auto kSayAfter = 5s;
// The source's view of its slots on the move is asked again before it decides a write, when
// older than this.
constexpr auto kViewFresh = 50ms;

}  // namespace

void SlotMoves::admit(int slot, const std::vector<std::string_view>& keys, bool movedIn) {
    const size_t s = static_cast<size_t>(slot);
    if (!written_[s]) noteWrite(slot);
    if (drained_[s]) return;
    if (othersVersion_.load() != foreignSeen_) takeForeign();
    if (!foreign_[s] && !movedIn) return;
    if (givesAway(slot)) return;
    std::vector<Giver> givers = giversOf(slot, movedIn);
    if (givers.empty()) return;
    const std::vector<std::string> owned(keys.begin(), keys.end());
    const auto start = Clock::now();
    waiting_.fetch_add(1);
    bool drained = true;
    for (const Giver& g : givers) drained = waitFor(g, slot, owned) && drained;
    waiting_.fetch_sub(1);
    if (drained) drained_[s] = true;
    stats_.topology.movesWaited.fetch_add(1, std::memory_order_relaxed);
    stats_.topology.movesWaitMs.fetch_add(
        static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()),
        std::memory_order_relaxed);
}

// A slot new to this copy enters its record, and the others' records are read again: a copy
// that began since then may name it.
void SlotMoves::noteWrite(int slot) {
    written_[static_cast<size_t>(slot)] = true;
    {
        std::lock_guard lock(mu_);
        mine_.slots[static_cast<size_t>(slot)] = true;
        leaving_.erase(slot);
    }
    refreshOthers(waitStore_);
}

void SlotMoves::takeForeign() {
    std::lock_guard lock(mu_);
    foreignSeen_ = othersVersion_.load();
    foreign_.reset();
    for (const auto& [id, r] : others_) {
        if (givenUp_.count(id)) continue;
        for (size_t s = 0; s < r.slots.size() && s < kClusterSlots; ++s)
            if (r.slots[s]) foreign_.set(s);
    }
}

// A slot on its way out of the source's master, or one it served when the copy began and has
// since given away: this copy's writes there come first in the source's order and never wait.
// Any other slot came, or is coming, from another master.
bool SlotMoves::givesAway(int slot) {
    const size_t s = static_cast<size_t>(slot);
    for (int pass = 0;; ++pass) {
        bool out, in, served, fresh;
        {
            std::lock_guard lock(mu_);
            out = migrating_.count(slot) > 0;
            in = importingFrom_.count(slot) > 0;
            served = served_[s];
            fresh = Clock::now() - viewAt_ < kViewFresh;
        }
        if (out) return true;
        if (in) return false;
        if (pass == 0 && !fresh) {
            refreshView();
            continue;
        }
        return !served && started_[s];
    }
}

void SlotMoves::refreshView() {
    auto got = askShard(probeFor(o_.source),
                        [this](const std::string& addr) -> NodeProbe& { return probeFor(addr); });
    if (got.ok()) takeView(got.value.first, got.value.second.offset);
}

// The copies whose records name the slot; for a key arriving by a move, also the master it
// comes from, though no copy of it may have a record.
std::vector<SlotMoves::Giver> SlotMoves::giversOf(int slot, bool movedIn) {
    auto find = [&] {
        std::vector<Giver> out;
        std::lock_guard lock(mu_);
        for (const auto& [id, r] : others_)
            if (r.slots[static_cast<size_t>(slot)] && !givenUp_.count(id))
                out.push_back({id, r.addr});
        auto from = importingFrom_.find(slot);
        if (!movedIn || from == importingFrom_.end() || givenUp_.count(from->second)) return out;
        for (const Giver& g : out)
            if (g.id == from->second) return out;
        auto addr = addrOf_.find(from->second);
        if (addr != addrOf_.end()) out.push_back({from->second, addr->second});
        return out;
    };
    std::vector<Giver> out = find();
    if (!out.empty() || !movedIn) return out;
    // The move may have begun since the source was last asked.
    refreshView();
    return find();
}

// True when the giving master held no key of the slot any more: later writes need no wait.
bool SlotMoves::waitFor(const Giver& g, int slot, const std::vector<std::string>& keys) {
    KeysOnNode at;
    if (!keysLeft(g, slot, keys, at)) return false;
    if (!copyPassed(g, slot, at.offset)) return false;
    return at.slotKeys == 0;
}

// Until the keys are gone from the giving master: the move's DEL is then in its stream, before
// the offset its answer gives.
bool SlotMoves::keysLeft(const Giver& g, int slot, const std::vector<std::string>& keys,
                         KeysOnNode& at) {
    const auto start = Clock::now();
    Backoff backoff(10ms, 500ms);
    bool said = false;
    std::string last;
    for (;;) {
        auto k = probeFor(g.addr).keys(slot, keys);
        if (k.ok() && !k.value.anyPresent) {
            at = std::move(k.value);
            return true;
        }
        last = k.ok() ? "it still holds the key" : k.err.msg;
        if (overdue(start)) {
            stats_.topology.movesGivenUp.fetch_add(1, std::memory_order_relaxed);
            logf(
                "slot %d: the source master %s still holds keys moved from it, or cannot be "
                "asked (%s): writing them without waiting; quorel verify shows what differs",
                slot, printable(g.addr).c_str(), last.c_str());
            return false;
        }
        if (!said && Clock::now() - start > kSayAfter) {
            said = true;
            logf("slot %d: waiting for the source master %s to let go of keys moved from it (%s)",
                 slot, printable(g.addr).c_str(), last.c_str());
        }
        std::this_thread::sleep_for(k.ok() ? std::chrono::milliseconds(kKeyPoll) : backoff.next());
    }
}

// Until the giving shard's copy has passed the offset, has no record, or no longer names the
// slot; one that makes no progress for the give-up time is passed, said in one line.
bool SlotMoves::copyPassed(const Giver& g, int slot, const NodeOffset& at) {
    const auto start = Clock::now();
    auto lastChange = start;
    std::string lastSeen;
    bool said = false;
    for (;;) {
        auto r = waitStore_.get(g.id);
        if (r.ok()) {
            if (!r.value || !r.value->slots[static_cast<size_t>(slot)]) return true;
            const MoveRecord& rec = *r.value;
            if (rec.state != MoveRecord::State::Starting && at.passedBy(rec.replId, rec.offset))
                return true;
            std::string seen = formatMoveRecord(rec);
            if (seen != lastSeen) lastChange = Clock::now();
            lastSeen = std::move(seen);
        }
        if (overdue(lastChange)) {
            givenUp_.insert(g.id);
            foreignSeen_ = 0;
            stats_.topology.movesGivenUp.fetch_add(1, std::memory_order_relaxed);
            logf(
                "slot %d: the copy of source master %s has made no progress for %s: keys moved "
                "from it are written without waiting for it; quorel verify shows what differs",
                slot, printable(g.addr).c_str(), formatDuration(o_.giveUpMs).c_str());
            return false;
        }
        if (!said && Clock::now() - start > kSayAfter) {
            said = true;
            logf("slot %d: waiting for the copy of source master %s to pass offset %lld", slot,
                 printable(g.addr).c_str(), static_cast<long long>(at.offset));
        }
        std::this_thread::sleep_for(kCopyPoll);
    }
}

NodeProbe& SlotMoves::probeFor(const std::string& addr) {
    auto it = probes_.find(addr);
    if (it == probes_.end()) it = probes_.emplace(addr, NodeProbe(addr, o_.sourceAccess)).first;
    return it->second;
}

bool SlotMoves::overdue(Clock::time_point since) const {
    return Clock::now() - since > std::chrono::milliseconds(o_.giveUpMs);
}
