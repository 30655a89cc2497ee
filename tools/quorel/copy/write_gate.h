#pragma once

#include <string_view>
#include <vector>

// Asked before the copy writes keys of a hash slot: a slot the source has moved, or is moving,
// to this shard from another may still be written by that shard's copy, and the two must not
// apply a key's commands out of the source's order.
class WriteGate {
  public:
    virtual ~WriteGate() = default;
    // Returns once keys (all in slot) may be written. movedIn: the command is the arriving end
    // of a move (RESTORE-ASKING), which waits even where no other copy names the slot yet.
    virtual void admit(int slot, const std::vector<std::string_view>& keys, bool movedIn) = 0;
};
