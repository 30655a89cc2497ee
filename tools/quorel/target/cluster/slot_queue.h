#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "wire/encoded_commands.h"

// One command of the source's stream for one hash slot, or one source transaction's part in
// that slot, which must take effect whole.
struct SlotAtom {
    EncodedCommands cmds;
    int64_t start = -1;  // the stream's offset before it
    int64_t end = -1;    // the offset of its last byte
    int64_t db = 0;      // the source database it was read in
    bool safe = true;    // every command leaves the same result when sent again
    bool whole = false;  // a source transaction's part
    size_t bytes() const { return cmds.bytes(); }
};

// What goes to a slot's master at once: plain commands, or a transaction that ends with the
// slot's checkpoint where a command in it would do harm if sent again after a resume.
struct SlotUnit {
    EncodedCommands cmds;
    std::vector<int64_t> starts;  // each atom's start, in order
    bool transaction = false;
    bool checkpoint = false;
    int64_t end = -1;
    int64_t db = 0;
    size_t commands() const { return cmds.size(); }
};

// The commands of one slot waiting for the unit in flight to be answered: while it is, new
// ones gather here, so a busy slot sends them together, and a slot never has two units in
// flight, so none can overtake another, even where a redirect sends one again.
class SlotQueue {
  public:
    static constexpr size_t kMaxCommands = 256;
    static constexpr size_t kMaxBytes = 1 << 20;

    void add(SlotAtom a) {
        commands_ += a.cmds.size();
        bytes_ += a.bytes();
        atoms_.push_back(std::move(a));
    }
    bool empty() const { return atoms_.empty(); }
    // Past the bounds of one unit: the caller waits for the unit in flight before adding more.
    bool full() const { return commands_ >= kMaxCommands || bytes_ >= kMaxBytes; }
    // The oldest waiting atom, for the floor: its start and database.
    const SlotAtom& front() const { return atoms_.front(); }
    // The next unit: waiting atoms up to the bounds, at least one.
    SlotUnit take();
    void clear() {
        atoms_.clear();
        commands_ = bytes_ = 0;
    }

  private:
    std::deque<SlotAtom> atoms_;
    size_t commands_ = 0;
    size_t bytes_ = 0;
};
