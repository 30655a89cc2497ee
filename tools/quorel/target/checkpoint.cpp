/*
 * Turns checkpoints, slot ranges and floors into the text kept in a checkpoint key, and parses
 * that text back. A floor is a position followed by slot ranges, so its two functions are built on
 * the other two pairs, and isCheckpointHash judges a hash by running the same parsers over its
 * values. The functions share no state, and malformed text comes back as an Error rather than a
 * partly filled value.
 */
#include "target/checkpoint.h"

#include "escape.h"
#include "keys/own_keys.h"
#include "numbers.h"
#include "wire/hash_slot.h"

namespace {

constexpr std::string_view kSnapshot = "snapshot";
constexpr size_t kReplIdLength = 40;

// Exactly 40 lowercase digits pass; an id with A-F in it is refused.
bool isHexId(std::string_view s) {
    if (s.size() != kReplIdLength) return false;
    for (char c : s) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        if (!hex) return false;
    }
    return true;
}

// A run's id: 16 hex digits (own_clients.h, newRunId).
bool isRunId(std::string_view s) {
    if (s.size() != 16) return false;
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// Digits only: the value was written by formatCheckpoint, which writes no sign.
Result<int64_t> digits(std::string_view s, int64_t max, const char* what) {
    // INT64_MAX has 19 digits, so longer text cannot fit. Refusing leading zeros leaves each
    // number one spelling: "0" and "70" pass, "070" does not. The upper bound itself is left to
    // parseInt below.
    bool ok = !s.empty() && s.size() <= 19 && (s == "0" || s[0] != '0');
    for (char c : s) ok = ok && c >= '0' && c <= '9';
    if (!ok)
        return {0, Error{std::string("checkpoint ") + what + " is not a number: \"" + printable(s) +
                         "\""}};
    auto n = parseInt(s, 0, max);
    if (!n.ok()) return {0, Error{std::string("checkpoint ") + what + ": " + n.err.msg}};
    return n;
}

}  // namespace

std::string formatCheckpoint(const Checkpoint& c) {
    // The mark stands alone: replId, offset and db are dropped when snapshot is set.
    if (c.snapshot) return std::string(kSnapshot);
    std::string v = c.replId;
    v += ' ';
    v += std::to_string(c.offset);
    v += ' ';
    v += std::to_string(c.db);
    return v;
}

Result<Checkpoint> parseCheckpoint(std::string_view value) {
    Checkpoint c;
    if (value == kSnapshot) {
        c.snapshot = true;
        return {c, {}};
    }
    size_t a = value.find(' ');
    // When the first space is missing, b takes over npos from a, so the test below covers both.
    // For a 40-digit id followed by " 120 3", a is 40 and b is 44; a third space is refused.
    size_t b = a == std::string_view::npos ? a : value.find(' ', a + 1);
    if (b == std::string_view::npos || value.find(' ', b + 1) != std::string_view::npos) {
        return {{},
                Error{"checkpoint \"" + printable(value) +
                      "\" is not \"<replication id> <offset> <db>\""}};
    }
    std::string_view id = value.substr(0, a);
    if (!isHexId(id)) {
        return {{},
                Error{"checkpoint replication id \"" + printable(id) + "\" is not 40 hex digits"}};
    }
    // The limit is one below INT64_MAX, so the offset plus one still fits an int64_t.
    auto offset = digits(value.substr(a + 1, b - a - 1), INT64_MAX - 1, "offset");
    if (!offset.ok()) return {{}, offset.err};
    auto db = digits(value.substr(b + 1), INT32_MAX, "database");
    if (!db.ok()) return {{}, db.err};
    c.replId = std::string(id);
    c.offset = offset.value;
    c.db = db.value;
    return {c, {}};
}

bool isCheckpointHash(const std::vector<std::string_view>& fv) {
    if (fv.empty() || fv.size() % 2 != 0) return false;
    for (size_t i = 0; i < fv.size(); i += 2) {
        const std::string_view field = fv[i], value = fv[i + 1];
        // Starts false for each pair, so an unknown field name fails just as a known field with a
        // malformed value does.
        bool ok = false;
        if (field == kPosField) ok = parseCheckpoint(value).ok();
        if (field == kFloorField) ok = parseFloor(value).ok();
        if (field == kStateField) ok = value == kCopyingState;
        if (field == kOwnerField) ok = isRunId(value);
        if (!ok) return false;
    }
    return true;
}

std::string formatSlotRanges(const std::vector<bool>& slots) {
    std::string out;
    const int n = static_cast<int>(slots.size());
    for (int s = 0; s < n;) {
        if (!slots[static_cast<size_t>(s)]) {
            ++s;
            continue;
        }
        // e moves to the last set slot of the run that starts at s. Flags set for 0, 1, 2 and 5
        // give "0-2,5"; a run of one slot gets no dash.
        int e = s;
        while (e + 1 < n && slots[static_cast<size_t>(e + 1)]) ++e;
        if (!out.empty()) out += ',';
        out += std::to_string(s);
        if (e > s) {
            out += '-';
            out += std::to_string(e);
        }
        s = e + 1;
    }
    return out;
}

Result<std::vector<bool>> parseSlotRanges(std::string_view text) {
    std::vector<bool> slots(kClusterSlots, false);
    // Starting at -1 lets slot 0 open the first range.
    int last = -1;
    while (!text.empty()) {
        size_t comma = text.find(',');
        std::string_view range = text.substr(0, comma);
        // The comma goes together with its range, so a trailing comma leaves text empty while
        // comma is still a valid position; the order check below uses that to refuse "0-5,".
        text.remove_prefix(comma == std::string_view::npos ? text.size() : comma + 1);
        size_t dash = range.find('-');
        auto lo = digits(range.substr(0, dash), kClusterSlots - 1, "slot");
        auto hi = dash == std::string_view::npos
                      ? lo
                      : digits(range.substr(dash + 1), kClusterSlots - 1, "slot");
        if (!lo.ok()) return {{}, lo.err};
        if (!hi.ok()) return {{}, hi.err};
        // Ranges must rise without overlap: in "0-5,5" the second lo equals last and is refused,
        // as is "5-3", where hi is below lo.
        if (lo.value <= last || hi.value < lo.value ||
            (comma != std::string_view::npos && text.empty()))
            return {{}, Error{"checkpoint slot ranges out of order: \"" + printable(range) + "\""}};
        for (int64_t s = lo.value; s <= hi.value; ++s) slots[static_cast<size_t>(s)] = true;
        last = static_cast<int>(hi.value);
    }
    return {std::move(slots), {}};
}

std::string formatFloor(const Floor& f) {
    // With no slot set the text ends in the space after the db, which parseFloor reads back as an
    // empty range list.
    return formatCheckpoint(f.at) + " " + formatSlotRanges(f.slots);
}

Result<Floor> parseFloor(std::string_view value) {
    size_t sp = std::string_view::npos;
    // Looks for the third space, which ends the checkpoint part. With a 40-digit id and "120 3
    // 0-5" after it, the spaces are at 40, 44 and 46, so the first 46 characters go to
    // parseCheckpoint and "0-5" to parseSlotRanges.
    for (int i = 0, at = 0; i < 3; ++i) {
        sp = value.find(' ', static_cast<size_t>(at));
        if (sp == std::string_view::npos) break;
        at = static_cast<int>(sp) + 1;
    }
    if (sp == std::string_view::npos)
        return {{},
                Error{"floor \"" + printable(value) +
                      "\" is not \"<replication id> <offset> <db> "
                      "<slots>\""}};
    auto at = parseCheckpoint(value.substr(0, sp));
    if (!at.ok()) return {{}, at.err};
    if (at.value.snapshot)
        return {{}, Error{"floor \"" + printable(value) + "\" names no position"}};
    auto slots = parseSlotRanges(value.substr(sp + 1));
    if (!slots.ok()) return {{}, slots.err};
    return {Floor{at.value, std::move(slots.value)}, {}};
}
