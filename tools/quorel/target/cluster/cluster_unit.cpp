#include "target/cluster/cluster_unit.h"

#include <chrono>

#include "resp.h"

bool isClusterRedirect(std::string_view e) {
    for (std::string_view prefix : {"MOVED ", "ASK ", "TRYAGAIN", "CLUSTERDOWN", "MASTERDOWN"})
        if (e.substr(0, prefix.size()) == prefix) return true;
    return false;
}

bool MasterKeeper::take(Pending& p, const Reply& r) {
    const bool redirect = r.isError() && isClusterRedirect(r.str);
    std::lock_guard lock(mu_);
    if (p.kind == Pending::Kind::TxPart) {
        if (redirect && txRedirect_.empty()) txRedirect_ = r.str;
        return redirect;
    }
    std::string why;
    if (p.kind == Pending::Kind::Exec) why.swap(txRedirect_);
    if (redirect) why = r.str;
    if (p.kind == Pending::Kind::Exec && !r.isError()) why.clear();
    if (!p.unit) return false;
    const auto& u = static_cast<const ResendUnit&>(*p.unit);
    if (u.endsUnit) done_.push_back({p.seq, u.slot});
    const bool kept = !why.empty();
    if (kept) redirected_.push_back({std::move(p), std::move(why)});
    any_.store(true, std::memory_order_release);
    changed_.notify_all();
    return kept;
}

void MasterKeeper::takeAll(std::vector<Redirected>& redirected, std::vector<Done>& done) {
    std::lock_guard lock(mu_);
    for (auto& r : redirected_) redirected.push_back(std::move(r));
    for (auto& d : done_) done.push_back(d);
    redirected_.clear();
    done_.clear();
    any_.store(false, std::memory_order_release);
}

void MasterKeeper::wait(int ms) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, std::chrono::milliseconds(ms),
                      [&] { return any_.load(std::memory_order_acquire); });
}
