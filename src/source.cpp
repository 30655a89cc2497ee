#include "source.h"

#include "log.h"

ShardList getSourceAddrListByFromList(const std::string& fromList) {
    ShardList out;
    for (const std::string& item : splitAll(fromList, ',')) {
        auto n = std::make_shared<Node>();
        n->Addr = item;
        n->SlotRange = item;
        out.push_back(std::move(n));
    }
    return out;
}

std::string mappingAddr(const Context& ctx, const std::string& from, bool printLog) {
    auto it = ctx.fromMap.find(from);
    if (it == ctx.fromMap.end()) return from;
    if (printLog) logVerbatim("find mapping , change '" + from + "' to '" + it->second + "'");
    return it->second;
}
