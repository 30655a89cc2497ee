/*
 * Turns a node's CLUSTER SLOTS answer into a table from hash slot to master, and takes apart
 * redirect errors and INFO text. readSlotMap sends the command and hands the reply to
 * SlotMap::parse, which checks each range, notes an owner per slot and then numbers the masters;
 * the lookups only read that table. A node may leave its own host out, so parse and parseRedirect
 * are both given the host that was asked and put it in.
 */
#include "wire/slot_map.h"

#include "escape.h"
#include "host_port.h"
#include "numbers.h"

namespace {

// i counts from 0, so trouble in the second entry reads "CLUSTER SLOTS range 1: ...".
Error rangeError(size_t i, const std::string& why) {
    return Error{"CLUSTER SLOTS range " + std::to_string(i) + ": " + why};
}

// host:port of a node entry (ip, port, id, ...).
Result<std::string> nodeAddr(const Reply& node, std::string_view askedHost) {
    // The size is tested before the elements are touched; fields after the port are ignored.
    if (node.type != Reply::Type::Array || node.elements.size() < 2 ||
        node.elements[0].type != Reply::Type::Bulk ||
        node.elements[1].type != Reply::Type::Integer) {
        return {{}, Error{"node entry is not [host, port, ...]"}};
    }
    const std::string& host = node.elements[0].str;
    int64_t port = node.elements[1].integer;
    if (port < 1 || port > 65535) return {{}, Error{"port " + std::to_string(port) + " invalid"}};
    // Unlike an empty host, "?" does not fall back to askedHost: it fails the whole parse.
    if (host == "?") return {{}, Error{"node without a known address"}};
    std::string h = host.empty() ? std::string(askedHost) : host;
    return {h + ":" + std::to_string(port), {}};
}

}  // namespace

Result<SlotMap> SlotMap::parse(const Reply& reply, std::string_view askedHost) {
    if (reply.type != Reply::Type::Array) return {{}, Error{"CLUSTER SLOTS answer is no list"}};
    SlotMap m;
    std::vector<std::string> addrs;
    // Per slot an index into addrs, which is in order of first appearance; -1 marks a slot no
    // range has claimed yet, which is how overlaps are found.
    std::vector<int> ownerAddr(kClusterSlots, -1);
    for (size_t i = 0; i < reply.elements.size(); ++i) {
        const Reply& r = reply.elements[i];
        // Only the third element, the master, is used; replicas listed after it are neither read
        // nor checked.
        if (r.type != Reply::Type::Array || r.elements.size() < 3 ||
            r.elements[0].type != Reply::Type::Integer ||
            r.elements[1].type != Reply::Type::Integer) {
            return {{}, rangeError(i, "not [first, last, master, ...]")};
        }
        int64_t first = r.elements[0].integer, last = r.elements[1].integer;
        // Checked while still 64 bits wide and before the loop below, which uses these numbers as
        // indexes into ownerAddr without another check.
        if (first < 0 || last >= kClusterSlots || first > last)
            return {{},
                    rangeError(i, "slots " + std::to_string(first) + "-" + std::to_string(last) +
                                      " out of range")};
        auto addr = nodeAddr(r.elements[2], askedHost);
        if (!addr.ok()) return {{}, rangeError(i, addr.err.msg)};
        int index = -1;
        // A master with several ranges must keep one index, so its address is looked up before it
        // is added.
        for (size_t a = 0; a < addrs.size(); ++a)
            if (addrs[a] == addr.value) index = static_cast<int>(a);
        if (index < 0) {
            index = static_cast<int>(addrs.size());
            addrs.push_back(std::move(addr.value));
        }
        for (int64_t s = first; s <= last; ++s) {
            // Ranges may not share a slot even when the master is the same: 0-100 followed by
            // 100-200 fails at slot 100.
            if (ownerAddr[static_cast<size_t>(s)] >= 0)
                return {{}, rangeError(i, "slot " + std::to_string(s) + " served twice")};
            ownerAddr[static_cast<size_t>(s)] = index;
        }
    }
    // Masters are numbered in slot order, so that every run walks them alike.
    std::vector<int> renumber(addrs.size(), -1);
    m.owner_.assign(kClusterSlots, -1);
    // If the reply lists B with 100-199 before A with 0-99, addrs is [B, A]. Slot 0 meets A first
    // and numbers it 0, slot 100 then numbers B 1, so masters_ becomes [A, B] whatever the reply's
    // order.
    for (int s = 0; s < kClusterSlots; ++s) {
        int a = ownerAddr[static_cast<size_t>(s)];
        if (a < 0) continue;
        // A reference, so that the number given at the first slot is found again at the master's
        // later ones.
        int& n = renumber[static_cast<size_t>(a)];
        if (n < 0) {
            n = static_cast<int>(m.masters_.size());
            m.masters_.push_back(addrs[static_cast<size_t>(a)]);
        }
        m.owner_[static_cast<size_t>(s)] = static_cast<int16_t>(n);
    }
    return {std::move(m), {}};
}

int SlotMap::ownerIndex(int slot) const {
    // owner_ is empty in a map that was built by default and not by parse; it answers -1 for every
    // slot.
    if (slot < 0 || slot >= kClusterSlots || owner_.empty()) return -1;
    return owner_[static_cast<size_t>(slot)];
}

const std::string* SlotMap::ownerOf(int slot) const {
    int i = ownerIndex(slot);
    // The pointer leads into masters_, so it must not be used after the map is destroyed or
    // assigned to.
    return i < 0 ? nullptr : &masters_[static_cast<size_t>(i)];
}

int SlotMap::unserved() const {
    if (owner_.empty()) return kClusterSlots;
    int n = 0;
    // Each comparison counts as 1 for a slot marked -1 and as 0 otherwise.
    for (int16_t i : owner_) n += i < 0;
    return n;
}

Result<Redirect> parseRedirect(std::string_view text, std::string_view askedHost) {
    Redirect r;
    // Made up front for all the refusals below, from the whole text before its prefix is cut off;
    // 80 bytes at most are quoted, with printable applied to them.
    const Error no{"not a redirect: \"" + printable(text.substr(0, 80)) + "\"",
                   ErrorKind::Protocol};
    // rfind from position 0 can match only at the start, so this is a prefix test. The space
    // belongs to it: "MOVEDX 1 a:1" is no redirect.
    if (text.rfind("MOVED ", 0) == 0) {
        r.kind = Redirect::Kind::Moved;
        text.remove_prefix(6);
    } else if (text.rfind("ASK ", 0) == 0) {
        r.kind = Redirect::Kind::Ask;
        text.remove_prefix(4);
    } else {
        return {{}, no};
    }
    size_t sp = text.find(' ');
    if (sp == std::string_view::npos) return {{}, no};
    auto slot = parseInt(text.substr(0, sp), 0, kClusterSlots - 1);
    std::string_view addr = text.substr(sp + 1);
    if (!slot.ok() || addr.empty() || addr.find(' ') != std::string_view::npos) return {{}, no};
    if (!splitHostPort(addr).ok()) return {{}, no};
    r.slot = static_cast<int>(slot.value);
    // ":7001" names no host; "::1:7001" is an IPv6 host written without brackets.
    bool noHost = addr.front() == ':' && addr.find(':', 1) == std::string_view::npos;
    r.addr = noHost ? std::string(askedHost).append(addr) : std::string(addr);
    return {std::move(r), {}};
}

std::string_view infoField(std::string_view info, std::string_view name) {
    size_t pos = 0;
    while (pos < info.size()) {
        size_t eol = info.find('\n', pos);
        if (eol == std::string_view::npos) eol = info.size();
        std::string_view line = info.substr(pos, eol - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // The length test keeps line[name.size()] in bounds, and the colon stops "cluster" from
        // matching "cluster_enabled:1". The result is a view into info and lives no longer than
        // it.
        if (line.size() > name.size() && line.substr(0, name.size()) == name &&
            line[name.size()] == ':')
            return line.substr(name.size() + 1);
        pos = eol + 1;
    }
    return {};
}

Result<bool> isClusterNode(RespConn& conn) {
    auto r = conn.call({"INFO", "cluster"});
    if (!r.ok()) return {false, r.err};
    // A server whose answer lacks the field gives an empty value and so counts as not clustered,
    // without an error.
    return {infoField(r.value.str, "cluster_enabled") == "1", {}};
}

Result<SlotMap> readSlotMap(RespConn& conn) {
    auto r = conn.call({"CLUSTER", "SLOTS"});
    if (!r.ok()) return {{}, r.err};
    auto host = splitHostPort(conn.addr());
    auto m = SlotMap::parse(r.value, host.ok() ? host.value.host : "");
    // parse knows nothing of the connection, so the server's name is put before its errors here;
    // those of call are passed on as they are.
    if (!m.ok()) return {{}, Error{conn.name() + ": " + m.err.msg}};
    return m;
}
