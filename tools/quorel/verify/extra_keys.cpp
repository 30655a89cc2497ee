/*
 * Collects the key names a target holds and checks whether given keys exist. A target walk runs on
 * its own thread: SCAN pages come in from each node, wanted keys are reduced to hashes, and the
 * list is sealed once the last database is done. Set difference and lookup both depend on that
 * sealing. The walk's results belong to its thread until finish() has joined it.
 */
#include "verify/extra_keys.h"

#include <algorithm>
#include <iterator>

#include "escape.h"
#include "numbers.h"
#include "text.h"
#include "wire/slot_map.h"

namespace {

constexpr const char* kScanCount = "1000";
// EXISTS commands in flight on one connection.
constexpr size_t kExistsBatch = 512;

Error scanPage(RespConn& c, Reply& page) {
    if (Error e = c.read(page)) return e;
    if (page.isError()) return Error{c.name() + ": SCAN refused: " + printable(page.str)};
    if (page.type != Reply::Type::Array || page.elements.size() != 2 ||
        page.elements[1].type != Reply::Type::Array)
        return Error{c.name() + ": unexpected answer to SCAN"};
    return {};
}

}  // namespace

uint64_t KeyHashes::hashOf(int64_t db, std::string_view key) {
    // FNV-1a over the name, then mixed with the database (splitmix64's finaliser).
    uint64_t h = 1469598103934665603ULL;
    // The unsigned char matters: a signed one would sign-extend bytes above 0x7F and change the
    // hash from platform to platform.
    for (unsigned char c : key) h = (h ^ c) * 1099511628211ULL;
    h ^= static_cast<uint64_t>(db) * 0x9E3779B97F4A7C15ULL;
    h = (h ^ (h >> 30)) * 0xBF58476D1CE4E5B9ULL;
    h = (h ^ (h >> 27)) * 0x94D049BB133111EBULL;
    return h ^ (h >> 31);
}

// Dropping duplicates is as necessary as sorting: SCAN may return a key twice, and set_difference
// counts copies, so a hash held twice here and once in the other list would come out as lacking
// there.
void KeyHashes::seal() {
    std::sort(hashes_.begin(), hashes_.end());
    hashes_.erase(std::unique(hashes_.begin(), hashes_.end()), hashes_.end());
}

std::vector<uint64_t> KeyHashes::without(const KeyHashes& other) const {
    std::vector<uint64_t> out;
    std::set_difference(hashes_.begin(), hashes_.end(), other.hashes_.begin(), other.hashes_.end(),
                        std::back_inserter(out));
    return out;
}

// The list must be in ascending order, as without() returns it; a binary search over anything else
// can miss hashes that are present.
bool KeyHashes::among(const std::vector<uint64_t>& sorted, int64_t db, std::string_view key) {
    return std::binary_search(sorted.begin(), sorted.end(), hashOf(db, key));
}

Error scanKeys(const std::vector<RespConn*>& conns, const KeyVisitor& onKey) {
    std::vector<bool> active(conns.size(), true);
    for (RespConn* c : conns) {
        c->append({"SCAN", "0", "COUNT", kScanCount});
        if (Error e = c->flush()) return e;
    }
    Reply page;
    for (size_t left = conns.size(); left > 0;) {
        for (size_t i = 0; i < conns.size(); ++i) {
            if (!active[i]) continue;
            RespConn& c = *conns[i];
            if (Error e = scanPage(c, page)) return e;
            const bool more = page.elements[0].str != "0";
            if (more) {
                // The next page is requested before this one's keys are handled, so the server
                // works while onKey runs.
                c.append({"SCAN", page.elements[0].str, "COUNT", kScanCount});
                if (Error e = c.flush()) return e;
            } else {
                // Cursor "0" ends this server's walk, but its last page can still carry keys, so
                // they are handled below like the others.
                active[i] = false;
                --left;
            }
            for (const Reply& k : page.elements[1].elements)
                if (Error e = onKey(i, k.str)) return e;
        }
    }
    return {};
}

Error walkTarget(const TargetScope& scope, int64_t db, uint64_t& read,
                 const std::function<Error(std::string_view)>& onKey) {
    std::vector<RespConn> conns;
    for (const std::string& addr : scope.nodes) {
        auto c = RespConn::open(addr, "target", scope.opts);
        if (!c.ok()) return c.err;
        if (!scope.cluster)
            if (auto r = c.value.call({"SELECT", std::to_string(db)}); !r.ok()) return r.err;
        conns.push_back(std::move(c.value));
    }
    // Pointers are taken only after the last push_back, since a growing vector would move the
    // connections and leave earlier pointers dangling.
    std::vector<RespConn*> ptrs;
    for (RespConn& c : conns) ptrs.push_back(&c);
    return scanKeys(ptrs, [&](size_t, std::string_view key) -> Error {
        ++read;
        return scope.wanted(key) ? onKey(key) : Error{};
    });
}

TargetWalk::TargetWalk(TargetScope scope) : scope_(std::move(scope)) {
    // The thread starts in the constructor's body, when every member it uses has been initialised.
    thread_ = std::thread([this] { run(); });
}

TargetWalk::~TargetWalk() {
    // The walk notices the flag at its next wanted key, so the join can wait for pages still being
    // read. Destroying a joinable std::thread would end the process.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

void TargetWalk::run() {
    for (int64_t db : scope_.dbs) {
        err_ = walkTarget(scope_, db, read_, [&](std::string_view key) -> Error {
            if (stop_) return Error{"verification ended"};
            hashes_.add(db, key);
            return {};
        });
        if (err_) return;
    }
    hashes_.seal();
}

Error TargetWalk::finish(KeyHashes& hashes, uint64_t& read) {
    if (thread_.joinable()) thread_.join();
    // After a failed walk these hashes are partial and unsealed, so the returned error must be
    // checked before they are used. The move also means the result can be taken only once.
    hashes = std::move(hashes_);
    read = read_;
    return err_;
}

Error existsEach(RespConn& c, const std::vector<std::string>& keys, std::vector<bool>& present) {
    present.assign(keys.size(), false);
    Reply r;
    // Each batch is answered in full before the next is sent, which bounds the replies waiting:
    // 1200 keys go out as 512, 512 and 176.
    for (size_t from = 0; from < keys.size(); from += kExistsBatch) {
        const size_t to = std::min(keys.size(), from + kExistsBatch);
        for (size_t i = from; i < to; ++i) c.append({"EXISTS", keys[i]});
        if (Error e = c.flush()) return e;
        for (size_t i = from; i < to; ++i) {
            if (Error e = c.read(r)) return e;
            if (r.isError() && !parseRedirect(r.str, "").ok())
                return Error{c.name() + ": EXISTS refused: " + printable(r.str)};
            if (!r.isError() && r.type != Reply::Type::Integer)
                return Error{c.name() + ": unexpected answer to EXISTS"};
            // An error that gets this far is a redirect, because others have returned above.
            present[i] = r.isError() || r.integer > 0;
        }
    }
    return {};
}

std::vector<int64_t> keyspaceDbs(std::string_view info) {
    std::vector<int64_t> dbs;
    for (const std::string& line : splitAll(info, '\n')) {
        size_t colon = line.find(':');
        if (line.rfind("db", 0) != 0 || colon == std::string::npos) continue;
        // For "db12:keys=5" the colon is at 4, so two characters from position 2 give "12". The
        // prefix check guarantees that the colon is at 2 or later, so the length cannot wrap.
        auto db = parseInt(std::string_view(line).substr(2, colon - 2), 0, 1023);
        if (db.ok()) dbs.push_back(db.value);
    }
    return dbs;
}
