#include "target/cluster/cluster_unit.h"

#include "resp.h"

bool isClusterRedirect(std::string_view e) {
    for (std::string_view prefix : {"MOVED ", "ASK ", "TRYAGAIN", "CLUSTERDOWN", "MASTERDOWN"})
        if (e.substr(0, prefix.size()) == prefix) return true;
    return false;
}

bool RedirectKeeper::take(Pending& p, const Reply& r) {
    const bool redirect = r.isError() && isClusterRedirect(r.str);
    std::lock_guard lock(mu_);
    if (p.kind == Pending::Kind::TxPart) {
        if (redirect && txRedirect_.empty()) txRedirect_ = r.str;
        return redirect;
    }
    std::string why;
    if (p.kind == Pending::Kind::Exec) {
        why.swap(txRedirect_);
        if (!r.isError()) return false;
    }
    if (redirect) why = r.str;
    if (why.empty() || !p.unit) return false;
    redirected_.push_back({std::move(p), std::move(why)});
    return true;
}

std::vector<Redirected> RedirectKeeper::takeAll() {
    std::lock_guard lock(mu_);
    return std::exchange(redirected_, {});
}
