/*
 * Turns the records read from a cluster into one plan, without I/O or state of its own. Records
 * are folded into a best position per slot, then the shard's slots are scanned for gaps and the
 * lowest offset.
 */
#include "target/cluster/cluster_resume.h"

#include "wire/hash_slot.h"

namespace {

// The best position known for each slot: its own, or a floor's that names it.
std::vector<std::optional<Checkpoint>> bestPerSlot(const ClusterFind& found) {
    std::vector<std::optional<Checkpoint>> best(kClusterSlots);
    auto raise = [&](size_t s, const Checkpoint& c) {
        if (!best[s] || c.offset > best[s]->offset) best[s] = c;
    };
    // A position marked as snapshot doesn't count, so its slot is missing unless a floor names it.
    for (size_t s = 0; s < found.slots.size(); ++s)
        if (found.slots[s].pos && !found.slots[s].pos->snapshot) raise(s, *found.slots[s].pos);
    for (const SlotRecord& r : found.slots) {
        if (!r.floor) continue;
        for (size_t s = 0; s < r.floor->slots.size(); ++s)
            if (r.floor->slots[s]) raise(s, r.floor->at);
    }
    return best;
}

}  // namespace

ClusterResume planClusterResume(const ClusterFind& found, const std::vector<bool>& shardSlots) {
    ClusterResume plan;
    if (!found.any) return plan;
    plan.kind = ClusterResume::Kind::CopyAgain;
    // Tested before any position is looked at: an unfinished copy rules out continuing even if
    // every slot has one.
    if (found.copying) {
        plan.why = "holds a full copy an earlier run began and did not finish";
        return plan;
    }
    if (found.earlierForm) {
        plan.why = "holds checkpoints an earlier release wrote";
        return plan;
    }
    std::vector<std::optional<Checkpoint>> best = bestPerSlot(found);
    size_t missing = 0;
    std::optional<Checkpoint> lowest;
    plan.applied.assign(kClusterSlots, -1);
    for (size_t s = 0; s < best.size(); ++s) {
        const bool ours = shardSlots.empty() || shardSlots[s];
        if (!ours) continue;
        if (!best[s]) {
            ++missing;
            continue;
        }
        plan.applied[s] = best[s]->offset;
        // With slots at 500, 300 and 420 the stream resumes at 300, and the first slot still skips
        // commands ending at or below 500.
        if (!lowest || best[s]->offset < lowest->offset) lowest = best[s];
    }
    // No lowest with nothing missing means shardSlots marks no slot.
    if (missing > 0 || !lowest) {
        plan.why = std::to_string(missing) + " hash slots have no checkpoint";
        plan.applied.clear();
        return plan;
    }
    plan.kind = ClusterResume::Kind::Continue;
    plan.at = *lowest;
    return plan;
}
