/*
 * Writes a MoveRecord as one line of text and reads it back. The line has seven fields parted by
 * single spaces: state, replication id, offset, beat, waiting flag, address and slot ranges.
 * Writer and parser both rely on that order and on the same table of state names, so a change to
 * one needs the same change in the other.
 */
#include "target/move_record.h"

#include <array>

#include "escape.h"
#include "numbers.h"
#include "target/checkpoint.h"
#include "wire/hash_slot.h"

namespace {

// Indexed by the value of MoveRecord::State in both directions, so the order must follow that
// enum.
constexpr std::array<std::string_view, 3> kStates = {"starting", "copying", "stream"};
constexpr size_t kFields = 7;

// The first kFields - 1 space-separated words and the rest, which may be empty.
Result<std::array<std::string_view, kFields>> fieldsOf(std::string_view text) {
    std::array<std::string_view, kFields> f;
    for (size_t i = 0; i + 1 < kFields; ++i) {
        const size_t sp = text.find(' ');
        // A space at position 0 means an empty word, so doubled spaces are refused rather than
        // shifting the fields.
        if (sp == std::string_view::npos || sp == 0)
            return {{}, Error{"move record \"" + printable(text) + "\" has too few fields"}};
        f[i] = text.substr(0, sp);
        text.remove_prefix(sp + 1);
    }
    f[kFields - 1] = text;
    return {f, {}};
}

}  // namespace

// An empty id is written as "-" because the parser refuses an empty word; for the same reason addr
// must be non-empty and hold no space.
std::string formatMoveRecord(const MoveRecord& r) {
    std::string out(kStates[static_cast<size_t>(r.state)]);
    out.append(" ").append(r.replId.empty() ? "-" : r.replId);
    out.append(" ").append(std::to_string(r.offset));
    out.append(" ").append(std::to_string(r.beat));
    out.append(r.waiting ? " 1 " : " 0 ");
    out.append(r.addr).append(" ").append(formatSlotRanges(r.slots));
    return out;
}

Result<MoveRecord> parseMoveRecord(std::string_view text) {
    auto f = fieldsOf(text);
    if (!f.ok()) return {{}, f.err};
    MoveRecord r;
    size_t state = 0;
    while (state < kStates.size() && kStates[state] != f.value[0]) ++state;
    // No name matched; this must be ruled out before the index is cast to a State.
    if (state == kStates.size())
        return {{}, Error{"move record state \"" + printable(f.value[0]) + "\" is unknown"}};
    r.state = static_cast<MoveRecord::State>(state);
    if (f.value[1] != "-") r.replId = std::string(f.value[1]);
    auto offset = parseInt(f.value[2], -1, INT64_MAX);
    auto beat = parseInt(f.value[3], 0, INT64_MAX);
    if (!offset.ok() || !beat.ok() || (f.value[4] != "0" && f.value[4] != "1"))
        return {{}, Error{"move record \"" + printable(text) + "\" has a bad number"}};
    r.offset = offset.value;
    r.beat = static_cast<uint64_t>(beat.value);
    r.waiting = f.value[4] == "1";
    r.addr = std::string(f.value[5]);
    auto slots = parseSlotRanges(f.value[6]);
    if (!slots.ok()) return {{}, slots.err};
    r.slots = std::move(slots.value);
    return {std::move(r), {}};
}
