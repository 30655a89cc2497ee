/*
 * Turns the text of a cluster node table into a two-level tree and answers questions about it.
 * Each line becomes a Node; masters hang under the root and the other nodes under the master whose
 * Id they name. Slot ranges stay as comma-joined text and are parsed again on each query, by one
 * shared walker that serves both the slot listing and the coverage check. The role queries hand
 * out shared pointers to the tree's own nodes, so a list stays usable after the root is gone.
 */
#include "node.h"

#include "log.h"
#include "numbers.h"
#include "text.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <unordered_map>

namespace {

constexpr int64_t kSlotCount = 16384;

void logBadInt(std::string_view text, const Error& err) {
    std::string msg = "can't transform string(";
    msg.append(text);
    msg += ") to int, err: ";
    msg += err.msg;
    msg += ' ';
    logVerbatim(msg);
}

// Calls visit(head, tail) for every entry of slotRange that converts, in entry order; a single
// slot comes as head == tail, a reversed range as head > tail. Conversion failures are logged.
template <class Visit>
void forEachSlotEntry(std::string_view slotRange, Visit visit) {
    // An empty slotRange still makes one pass, with an empty entry. After a trailing comma start
    // equals the size, which substr accepts.
    size_t start = 0;
    for (;;) {
        size_t comma = slotRange.find(',', start);
        std::string_view entry = slotRange.substr(
            start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        size_t dash = entry.find('-');
        if (dash == std::string_view::npos) {
            auto one = parseInt64(entry);
            if (one.ok()) {
                visit(one.value, one.value);
            } else {
                logBadInt(entry, one.err);
            }
        } else {
            std::string_view headText = entry.substr(0, dash);
            std::string_view rest = entry.substr(dash + 1);
            // Text from a second dash on is dropped: "1-2-3" gives head 1 and tail 2.
            std::string_view tailText = rest.substr(0, rest.find('-'));
            auto head = parseInt64(headText);
            if (!head.ok()) {
                logBadInt(headText, head.err);
            } else {
                // The tail is parsed only once the head has converted, so a bad entry logs one
                // message at most.
                auto tail = parseInt64(tailText);
                if (!tail.ok()) {
                    logBadInt(tailText, tail.err);
                } else {
                    visit(head.value, tail.value);
                }
            }
        }
        if (comma == std::string_view::npos) return;
        start = comma + 1;
    }
}

enum ByteKind : unsigned char { kPlain, kSpace, kWide };

constexpr std::array<ByteKind, 256> makeByteKinds() {
    std::array<ByteKind, 256> k{};
    for (int c = 0; c < 256; ++c) {
        // The bytes '\t' to '\r' are 9 to 13, so a carriage return before the line feed counts as
        // a separator and never ends up in the last field.
        k[c] = c >= 0x80 ? kWide : (c == ' ' || (c >= '\t' && c <= '\r')) ? kSpace : kPlain;
    }
    return k;
}
constexpr std::array<ByteKind, 256> kByteKinds = makeByteKinds();

ByteKind kindOf(char c) {
    // Without the cast, a byte from 0x80 up could be a negative char and index before the table.
    return kByteKinds[static_cast<unsigned char>(c)];
}

// Node tables are ASCII in practice, and splitting those in place spares an allocation per
// field; false (with out incomplete) at the first non-ASCII byte.
bool asciiFields(std::string_view s, std::vector<std::string_view>& out) {
    out.clear();
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && kindOf(s[i]) == kSpace) ++i;
        size_t start = i;
        for (ByteKind k; i < s.size() && (k = kindOf(s[i])) != kSpace; ++i) {
            if (k == kWide) return false;
        }
        if (i > start) out.push_back(s.substr(start, i - start));
    }
    return true;
}

// The caller lends fields so that its capacity is reused from line to line. Its views may point
// into the local owned, so they must not be read after the return; the node keeps copies.
std::shared_ptr<Node> nodeFromLine(std::string_view line, std::vector<std::string_view>& fields) {
    std::vector<std::string> owned;  // backs the fields of a line with non-ASCII bytes
    if (!asciiFields(line, fields)) {
        owned = splitFields(line);
        // Replaces whatever asciiFields had collected before it met the non-ASCII byte.
        fields.assign(owned.begin(), owned.end());
    }
    if (fields.size() < 8) return nullptr;

    std::string_view addr = fields[1];
    addr = addr.substr(0, addr.find('@'));

    auto node = std::make_shared<Node>();
    node->Id = fields[0];
    if (!addr.empty() && addr.front() == ':') node->Addr = "127.0.0.1";
    node->Addr += addr;
    node->Flags = fields[2];
    node->MasterId = fields[3];
    node->PingSent = fields[4];
    node->PongRecv = fields[5];
    node->ConfigEpoch = fields[6];
    node->State = fields[7];
    // Fields from the ninth on are joined with commas, the form forEachSlotEntry splits: "0-100
    // 200" becomes "0-100,200". With just eight fields SlotRange stays empty.
    for (size_t i = 8; i < fields.size(); ++i) {
        if (i > 8) node->SlotRange += ',';
        node->SlotRange += fields[i];
    }
    return node;
}

}  // namespace

// Overlapping entries give repeated numbers and nothing is sorted: "5,0-2" yields 5, 0, 1, 2. A
// reversed range adds nothing.
std::vector<int64_t> Node::getSlotRangeArr() const {
    std::vector<int64_t> out;
    forEachSlotEntry(SlotRange, [&](int64_t head, int64_t tail) {
        if (head > tail) return;
        // Stepping with a break at tail avoids overflow when tail is INT64_MAX.
        for (int64_t i = head;; ++i) {
            out.push_back(i);
            if (i == tail) break;
        }
    });
    return out;
}

bool RootNode::CheckSlotRange() const {
    // Numbers outside 0..16383 are ignored by the check, so ranges are clamped before marking;
    // that keeps absurd ranges from costing time or memory without changing the outcome.
    std::bitset<kSlotCount> served;
    for (const auto& master : Children) {
        forEachSlotEntry(master->SlotRange, [&](int64_t head, int64_t tail) {
            int64_t lo = std::max<int64_t>(head, 0);
            int64_t hi = std::min<int64_t>(tail, kSlotCount - 1);
            // For 16380-20000 this marks 16380 to 16383. A reversed range, or one wholly outside
            // the slots, leaves lo above hi and marks nothing.
            for (int64_t s = lo; s <= hi; ++s) served.set(static_cast<size_t>(s));
        });
    }
    for (int64_t s = 0; s < kSlotCount; ++s) {
        if (!served.test(static_cast<size_t>(s))) {
            logf("%lld is not covered at this cluster , please check cluster status",
                 static_cast<long long>(s));
            return false;
        }
    }
    return true;
}

Result<ShardList> RootNode::ListAddrByOption(const std::string& syncRole) const {
    if (syncRole == "slave") return listSlaveAddr();
    if (syncRole == "master") return {listMasterAddr(), {}};
    return {{}, Error{"unmatched sync role"}};
}

// Copies the pointers, not the nodes, and keeps the line order.
ShardList RootNode::listMasterAddr() const {
    return ShardList(Children.begin(), Children.end());
}

Result<ShardList> RootNode::listSlaveAddr() const {
    ShardList out;
    out.reserve(Children.size());
    for (const auto& master : Children) {
        if (master->Children.empty()) {
            return {
                {},
                Error{"there is not enough slave node of " + master->Id +
                      ". you need 1, but found " + std::to_string(master->Children.size()) + "."}};
        }
        // Children are in line order, so this is the slave listed first in the table.
        out.push_back(master->Children.front());
    }
    return {std::move(out), {}};
}

std::shared_ptr<Node> NewNodeByLine(std::string_view line) {
    std::vector<std::string_view> fields;
    return nodeFromLine(line, fields);
}

// Works in two passes, since a slave's line may come before its master's: the first reads every
// line and collects the masters, the second attaches the rest.
std::shared_ptr<RootNode> BuildNodeTreeByLines(std::string_view clusterNodesInfo) {
    auto root = std::make_shared<RootNode>();
    std::vector<std::shared_ptr<Node>> all;
    all.reserve(
        static_cast<size_t>(std::count(clusterNodesInfo.begin(), clusterNodesInfo.end(), '\n')) +
        1);

    std::vector<std::string_view> fields;
    size_t start = 0;
    for (;;) {
        size_t lf = clusterNodesInfo.find('\n', start);
        std::string_view line = clusterNodesInfo.substr(
            start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
        // A line feed at the end of the text leaves an empty last piece, which is skipped without
        // a log message.
        if (!line.empty()) {
            auto node = nodeFromLine(line, fields);
            if (!node) {
                std::string msg = "skip invalid line : ";
                msg.append(line);
                logVerbatim(msg);
            } else {
                // Must come before the move below, which leaves node null.
                if (node->MasterId == "-") root->Children.push_back(node);
                all.push_back(std::move(node));
            }
        }
        if (lf == std::string_view::npos) break;
        start = lf + 1;
    }

    // The first master with a given Id wins, as a front-to-back search over the masters would.
    std::unordered_map<std::string_view, Node*> masterById;
    // The keys are views of the masters' Id strings. They stay valid because root holds the nodes
    // and no Id changes while the map is in use.
    masterById.reserve(root->Children.size());
    for (const auto& master : root->Children) masterById.emplace(master->Id, master.get());

    for (const auto& node : all) {
        if (node->MasterId == "-") continue;
        auto it = masterById.find(node->MasterId);
        // A node that names an unknown master, or another slave, is left out of the tree and freed
        // with the list.
        if (it == masterById.end()) continue;
        // A slave takes over its master's slots, so its SlotRange names the shard it copies;
        // anything its own line listed is replaced.
        node->SlotRange = it->second->SlotRange;
        it->second->Children.push_back(node);
    }
    return root;
}
