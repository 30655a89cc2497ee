/*
 * Moves hash slots between the nodes of a running cluster and keeps writes going meanwhile. A move
 * goes either through redis-cli or by hand: mark the slot on both ends, migrate its keys in
 * batches until none are left, then assign it to the new owner. The query helpers report which
 * node serves which slots, how many keys those hold and whether the cluster has settled.
 * ClusterWriter sends commands to the node it believes owns the slot and follows redirects, and
 * SpreadLoad drives one from a background thread.
 */
#include "support/reshard.h"

#include <chrono>
#include <sstream>

#include "support/eventually.h"
#include "support/proc.h"
#include "wire/hash_slot.h"
#include "wire/slot_map.h"

namespace {

constexpr int kMigrateTimeoutMs = 5000;

std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    std::stringstream ss(line);
    for (std::string w; ss >> w;) out.push_back(w);
    return out;
}

// "a-b" or "a" into slots; "[a->-id]" and "[a-<-id]" mark a move, not a slot served.
void addSlots(const std::string& field, std::vector<int>& slots) {
    if (field.empty() || field[0] == '[') return;
    const size_t dash = field.find('-');
    // Both ends are included: "5-8" gives 5, 6, 7, 8. Without a dash, substr takes the whole
    // field, so "7" gives lo = hi = 7.
    const int lo = std::stoi(field.substr(0, dash));
    const int hi = dash == std::string::npos ? lo : std::stoi(field.substr(dash + 1));
    for (int s = lo; s <= hi; ++s) slots.push_back(s);
}

Error refusedBy(const std::string& what, const Reply& r) {
    return Error{what + ": " + r.str, ErrorKind::Refused};
}

// The empty Error returned on success tests false, which the callers' "if (Error e = ...)" chains
// rely on.
Error setSlot(const std::string& addr, int slot, const std::string& how, const std::string& id) {
    Reply r = RespClient(addr).call({"CLUSTER", "SETSLOT", std::to_string(slot), how, id});
    if (r.isError()) return refusedBy("CLUSTER SETSLOT " + how + " on " + addr, r);
    return {};
}

}  // namespace

// An error reply yields an empty list, the same as a reply with no usable line.
std::vector<ClusterNodeInfo> clusterNodesOf(const std::string& addr) {
    Reply r = RespClient(addr).call({"CLUSTER", "NODES"});
    std::vector<ClusterNodeInfo> out;
    if (r.isError()) return out;
    std::stringstream ss(r.str);
    for (std::string line; std::getline(ss, line);) {
        std::vector<std::string> f = words(line);
        // Eight fixed fields come first; whatever follows is slots, so a node with none has
        // exactly eight.
        if (f.size() < 8) continue;
        ClusterNodeInfo n;
        n.id = f[0];
        n.addr = f[1].substr(0, f[1].find('@'));
        // A search, not a comparison, because flags are joined by commas, as in "myself,master".
        n.master = f[2].find("master") != std::string::npos;
        for (size_t i = 8; i < f.size(); ++i) addSlots(f[i], n.slots);
        out.push_back(std::move(n));
    }
    return out;
}

std::string nodeIdOf(const std::string& addr) {
    return RespClient(addr).call({"CLUSTER", "MYID"}).str;
}

// Empty when the node serves no slots, and also when no line carries its ID.
std::vector<int> slotsServedBy(const std::string& addr) {
    const std::string id = nodeIdOf(addr);
    for (const ClusterNodeInfo& n : clusterNodesOf(addr))
        if (n.id == id) return n.slots;
    return {};
}

// Sends every request before reading, which saves a round trip per slot; exactly one reply must
// then be read for each. -1 means a send or a read failed.
int64_t keysInSlots(const std::string& addr, const std::vector<int>& slots) {
    RespClient c(addr);
    for (int s : slots)
        if (c.send({"CLUSTER", "COUNTKEYSINSLOT", std::to_string(s)})) return -1;
    int64_t n = 0;
    for (size_t i = 0; i < slots.size(); ++i) {
        Result<Reply> r = c.readReply();
        if (!r.ok()) return -1;
        n += r.value.integer;
    }
    return n;
}

// The exit status alone is not enough: slots still open from a move show up as warnings in the
// output.
bool clusterSettled(const std::string& seed) {
    ProcResult r = runProcess({"redis-cli", "--cluster", "check", seed}, "", {}, 30);
    return r.status == 0 && r.out.find("[ERR]") == std::string::npos &&
           r.out.find("[WARNING]") == std::string::npos &&
           r.out.find("All nodes agree about slots configuration") != std::string::npos;
}

Error reshardWithCli(const std::string& seed, const std::string& fromId, const std::string& toId,
                     int count, double timeoutSec) {
    ProcResult r = runProcess(
        {"redis-cli", "--cluster", "reshard", seed, "--cluster-from", fromId, "--cluster-to", toId,
         "--cluster-slots", std::to_string(count), "--cluster-yes"},
        "", {}, timeoutSec);
    if (r.status != 0 || r.out.find("[ERR]") != std::string::npos) {
        std::string msg = "redis-cli --cluster reshard ended with status ";
        msg.append(std::to_string(r.status)).append(": ").append(r.out).append(r.err);
        return Error{msg};
    }
    return {};
}

// The target must be importing before the source is migrating, because from then on the source
// answers ASK for keys it lacks and sends clients to the target.
Error beginSlotMove(const SlotMove& move) {
    if (Error e = setSlot(move.toAddr, move.slot, "IMPORTING", move.fromId)) return e;
    return setSlot(move.fromAddr, move.slot, "MIGRATING", move.toId);
}

// Returns the number of keys listed, at most n; 0 means the source holds none. A key deleted
// between the listing and MIGRATE is still counted.
Result<size_t> migrateBatch(const SlotMove& move, size_t n) {
    RespClient from(move.fromAddr);
    Reply keys =
        from.call({"CLUSTER", "GETKEYSINSLOT", std::to_string(move.slot), std::to_string(n)});
    if (keys.isError()) return {0, refusedBy("CLUSTER GETKEYSINSLOT on " + move.fromAddr, keys)};
    if (keys.elements.empty()) return {0, {}};
    const std::string port = move.toAddr.substr(move.toAddr.rfind(':') + 1);
    // The empty key argument is what selects MIGRATE's KEYS form. Only the port is taken from
    // toAddr; the host is fixed to loopback.
    std::vector<std::string> cmd = {
        "MIGRATE", "127.0.0.1", port, "", "0", std::to_string(kMigrateTimeoutMs), "KEYS"};
    for (const Reply& k : keys.elements) cmd.push_back(k.str);
    Reply r = from.call(cmd);
    if (r.isError()) return {0, refusedBy("MIGRATE from " + move.fromAddr, r)};
    return {keys.elements.size(), {}};
}

// The slot must be drained first, as a source still holding keys refuses to give it away. The
// target goes first so that it owns the slot before the source starts redirecting there. The other
// masters are told directly instead of waiting for the news to spread.
Error finishSlotMove(const SlotMove& move) {
    if (Error e = setSlot(move.toAddr, move.slot, "NODE", move.toId)) return e;
    if (Error e = setSlot(move.fromAddr, move.slot, "NODE", move.toId)) return e;
    for (const std::string& m : move.masters) {
        if (m == move.toAddr || m == move.fromAddr) continue;
        if (Error e = setSlot(m, move.slot, "NODE", move.toId)) return e;
    }
    return {};
}

// With 25 keys and a batch of 10, three batches move 10, 10 and 5 keys, between gets 1, 2 and 3,
// and a fourth, empty listing ends the loop. batch must be above 0, or the first listing is
// already empty. An error returns at once with nothing rolled back.
Error moveSlotByHand(const SlotMove& move, size_t batch, const std::function<void(int)>& between) {
    if (Error e = beginSlotMove(move)) return e;
    for (int k = 1;; ++k) {
        Result<size_t> moved = migrateBatch(move, batch);
        if (!moved.ok()) return moved.err;
        if (moved.value == 0) break;
        if (between) between(k);
    }
    return finishSlotMove(move);
}

// Every slot starts out mapped to the seed, so one missing from CLUSTER SLOTS still has a node to
// ask. In each range, elements 0 and 1 are the first and last slot, both included, and element 2
// is the master.
ClusterWriter::ClusterWriter(const std::string& seed) : owner_(16384, seed) {
    Reply slots = RespClient(seed).call({"CLUSTER", "SLOTS"});
    for (const Reply& range : slots.elements) {
        const Reply& node = range.elements.at(2);
        const std::string addr =
            node.elements.at(0).str + ":" + std::to_string(node.elements.at(1).integer);
        for (int64_t s = range.elements.at(0).integer; s <= range.elements.at(1).integer; ++s)
            owner_[static_cast<size_t>(s)] = addr;
    }
}

// Opens a connection on first use and keeps it, so consecutive calls for one address share it.
RespClient& ClusterWriter::at(const std::string& addr) {
    std::unique_ptr<RespClient>& c = conns_[addr];
    if (!c) c = std::make_unique<RespClient>(addr);
    return *c;
}

// cmd[1] must be the key, since it decides the slot. At most five redirects are followed; any
// other error ends the loop and is returned.
Reply ClusterWriter::call(const std::vector<std::string>& cmd) {
    const size_t slot = static_cast<size_t>(keyHashSlot(cmd.at(1)));
    Reply r = at(owner_[slot]).call(cmd);
    for (int hop = 0; r.isError() && hop < 5; ++hop) {
        Result<Redirect> to = parseRedirect(r.str, "127.0.0.1");
        if (!to.ok()) break;
        if (to.value.kind == Redirect::Kind::Moved) {
            ++moved_;
            owner_[slot] = to.value.addr;
        } else {
            // ASK covers this one command, so owner_ stays unchanged. ASKING applies to the next
            // command on the same connection, which is the retry below.
            ++asked_;
            at(to.value.addr).call({"ASKING"});
        }
        r = at(to.value.addr).call(cmd);
    }
    // Counted after the last hop, so a redirected INCR adds one, not one per try.
    if (!r.isError() && cmd[0] == "INCR") ++incrs_[cmd[1]];
    return r;
}

// The thread starts in the body, once tags_ and writer_ are ready for run(). tags must not be
// empty, as run() takes a remainder by its size.
SpreadLoad::SpreadLoad(const std::string& seed, std::vector<std::string> tags)
    : tags_(std::move(tags)), writer_(seed) {
    thread_ = std::thread([this] { run(); });
}

// run() checks stop_ between rounds, so the round in progress is completed first. A second call
// finds nothing to join.
void SpreadLoad::stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

bool SpreadLoad::advance(int64_t n) {
    const int64_t from = rounds_;
    return eventually([&] { return rounds_ >= from + n; }, std::chrono::seconds(20));
}

// The braces limit hashing to the tag, so all counters and strings of one tag share a slot.
std::string SpreadLoad::counterKey(const std::string& tag, int j) {
    std::string k = std::string("{").append(tag).append("}:c");
    return k.append(std::to_string(j));
}

std::string SpreadLoad::stringKey(const std::string& tag, int j) {
    std::string k = std::string("{").append(tag).append("}:s");
    return k.append(std::to_string(j));
}

// Each round writes one tag: an INCR, a SET, and every third round the DEL of another string.
void SpreadLoad::run() {
    for (int64_t i = 0; !stop_; ++i) {
        const std::string& tag = tags_[static_cast<size_t>(i) % tags_.size()];
        // pass grows by one when each tag has had its turn: with 3 tags, i = 7 is tag 1 in pass 2.
        const int64_t pass = i / static_cast<int64_t>(tags_.size());
        writer_.call({"INCR", counterKey(tag, static_cast<int>(pass % kCounters))});
        writer_.call({"SET", stringKey(tag, static_cast<int>(pass % kStrings)),
                      std::string("v").append(std::to_string(i))});
        if (i % 3 == 0)
            writer_.call({"DEL", stringKey(tag, static_cast<int>((pass + 2) % kStrings))});
        // Raised only after the round's writes have been answered or given up, so advance() counts
        // whole rounds.
        ++rounds_;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
}
