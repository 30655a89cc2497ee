/*
 * Sorts a master's replies into those the connection may count and those whose command must go
 * again. take() sees each reply first, keeping redirected units and noting units that got their
 * last answer. Both lists gather under mu_ until takeAll() moves them out, and any_ tells wait()
 * that there is something to fetch.
 */
#include "target/cluster/cluster_unit.h"

#include <chrono>

#include "resp.h"

bool isClusterRedirect(std::string_view e) {
    for (std::string_view prefix : {"MOVED ", "ASK ", "TRYAGAIN", "CLUSTERDOWN", "MASTERDOWN"})
        if (e.substr(0, prefix.size()) == prefix) return true;
    return false;
}

std::shared_ptr<ResendUnit> ResendUnit::single(size_t part) const {
    auto u = std::make_shared<ResendUnit>();
    u->slot = slot;
    u->cmds.add(cmds.at(part));
    // tracked stays false in the copy, so its own answer never reports the slot's unit as done a
    // second time.
    u->start = part < starts.size() ? starts[part] : start;
    u->db = db;
    return u;
}

// Most answers are none of the keeper's business: those go by without its lock.
bool MasterKeeper::take(Pending& p, const Reply& r) {
    const bool redirect = r.isError() && isClusterRedirect(r.str);
    if (p.kind == Pending::Kind::TxPart) {
        if (!redirect) return false;
        std::lock_guard lock(mu_);
        if (txRedirect_.empty()) txRedirect_ = r.str;
        return true;
    }
    if (!p.unit) return false;
    const auto& u = static_cast<const ResendUnit&>(*p.unit);
    const bool last = u.tracked && (u.transaction || p.part + 1 == u.cmds.size());
    if (p.kind != Pending::Kind::Exec && !redirect && !last) return false;
    std::unique_lock lock(mu_);
    std::string why;
    // Swapped out even when EXEC succeeded, so that an old redirect cannot be blamed for the next
    // transaction's failure.
    if (p.kind == Pending::Kind::Exec) why.swap(txRedirect_);
    if (redirect) why = r.str;
    if (p.kind == Pending::Kind::Exec && !r.isError()) why.clear();
    // Noted before p.unit is replaced or moved below, as u refers into that unit.
    if (last) done_.push_back({p.seq, u.slot});
    const bool kept = !why.empty();
    if (kept) {
        // One plain command of several goes again on its own.
        if (!u.transaction && u.cmds.size() > 1) {
            // With three plain commands, a redirect of part 2 keeps a unit of that command alone,
            // now part 0.
            p.unit = u.single(p.part);
            p.part = 0;
        }
        redirected_.push_back({std::move(p), std::move(why)});
    }
    if (kept || last) note(lock);
    return kept;
}

void MasterKeeper::note(std::unique_lock<std::mutex>&) {
    any_.store(true, std::memory_order_release);
    if (waiters_.load(std::memory_order_acquire) > 0) changed_.notify_all();
}

void MasterKeeper::takeAll(std::vector<Redirected>& redirected, std::vector<Done>& done) {
    std::lock_guard lock(mu_);
    for (auto& r : redirected_) redirected.push_back(std::move(r));
    for (auto& d : done_) done.push_back(d);
    redirected_.clear();
    done_.clear();
    // Cleared under the lock that guards the lists; until then every wait() returns at once.
    any_.store(false, std::memory_order_release);
}

void MasterKeeper::wait(int ms) {
    std::unique_lock lock(mu_);
    waiters_.fetch_add(1, std::memory_order_acq_rel);
    changed_.wait_for(lock, std::chrono::milliseconds(ms),
                      [&] { return any_.load(std::memory_order_acquire); });
    waiters_.fetch_sub(1, std::memory_order_acq_rel);
}
