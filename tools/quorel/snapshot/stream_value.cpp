/*
 * Decodes stream values in two layers. decodeStreamNode works on one node held in memory and hands
 * its live entries to a callback, while StreamDecoder pulls nodes, counters and groups from the
 * reader in the order they are stored. The reader moves forward as it is read, so the order of the
 * read calls is the format itself. The number of live entries found in the nodes is carried on to
 * meta(), which holds it against the stored length. Entries reach the sink before that check, so a
 * late error can follow many delivered entries.
 */
#include "snapshot/stream_value.h"

#include <string>
#include <vector>

#include "snapshot/encodings.h"
#include "snapshot/value_walker.h"

namespace {

// Bits of a record's flags item, tested separately: a deleted record may also share the master's
// fields.
constexpr int64_t kFlagDeleted = 1;
constexpr int64_t kFlagSameFields = 2;

// Reads exactly 16 bytes, so the caller must have checked the size. Both halves are big-endian and
// start from StreamId's zeros: a first half ending in 01 02 after six zero bytes gives ms = 258.
StreamId loadId(const unsigned char* p) {
    StreamId id;
    for (int i = 0; i < 8; ++i) id.ms = (id.ms << 8) | p[i];
    for (int i = 8; i < 16; ++i) id.seq = (id.seq << 8) | p[i];
    return id;
}

std::string idText(StreamId id) {
    return std::to_string(id.ms) + "-" + std::to_string(id.seq);
}

// Listpack items of one node, taken one at a time with the checks each kind of item needs.
class NodeItems {
  public:
    explicit NodeItems(std::string_view listpack) : cursor_(listpack) {}

    // Turns the end of the listpack into an error, because the layout read so far says another
    // item must follow. The text in what only names that item in the message.
    Error item(PackedItem& out, const char* what) {
        bool got;
        if (Error e = cursor_.next(out, got)) return e;
        if (!got) return Error{std::string("stream node ends before its ") + what};
        return {};
    }
    // Accepts negative numbers, which ID deltas may be; values used as sizes go through
    // nonNegative instead.
    Error count(int64_t& v, const char* what) {
        PackedItem it;
        if (Error e = item(it, what)) return e;
        if (!packedInt(it, v)) return Error{std::string("stream node ") + what + " not a number"};
        return {};
    }
    // For numbers that serve as loop bounds or are cast to unsigned, where a negative one would
    // turn into a huge count.
    Error nonNegative(int64_t& v, const char* what) {
        if (Error e = count(v, what)) return e;
        if (v < 0) return Error{std::string("stream node ") + what + " is negative"};
        return {};
    }
    // Appends to out without clearing it. The vector grows as items are found, so a count far
    // larger than the listpack fails at the first missing item instead of allocating n items up
    // front.
    Error items(std::vector<PackedItem>& out, int64_t n, const char* what) {
        for (int64_t i = 0; i < n; ++i) {
            out.emplace_back();
            if (Error e = item(out.back(), what)) return e;
        }
        return {};
    }
    Error end() {
        PackedItem it;
        bool got;
        if (Error e = cursor_.next(it, got)) return e;
        if (got) return Error{"stream node holds items after its last entry"};
        return {};
    }

  private:
    ListpackCursor cursor_;
};

}  // namespace

// The master entry's two counts set how many records are read, and their flags are tallied as they
// pass. The tallies are compared after the last record, so fn may already have run when an error
// is returned.
Error decodeStreamNode(std::string_view key, std::string_view listpack, const StreamEntryFn& fn,
                       uint64_t& live) {
    // Set before the first check, so the caller finds a defined number after an early error too.
    live = 0;
    if (key.size() != 16)
        return Error{"stream node key of " + std::to_string(key.size()) + " bytes"};
    const StreamId master = loadId(reinterpret_cast<const unsigned char*>(key.data()));
    NodeItems in(listpack);
    int64_t count, deleted, masterFields, terminator;
    if (Error e = in.nonNegative(count, "entry count")) return e;
    if (Error e = in.nonNegative(deleted, "deleted count")) return e;
    if (Error e = in.nonNegative(masterFields, "field count")) return e;
    std::vector<PackedItem> fields, items;
    if (Error e = in.items(fields, masterFields, "master fields")) return e;
    if (Error e = in.count(terminator, "master entry end")) return e;
    // The master entry has no item count to check as records do; this zero is what shows that the
    // field list ended where expected.
    if (terminator != 0) return Error{"stream node master entry does not end with 0"};
    std::vector<StreamField> pairs;
    uint64_t dead = 0;
    // Both counts are at most 2^63 - 1, so their unsigned sum is at most 2^64 - 2 and cannot wrap,
    // as a signed sum could.
    for (uint64_t r = 0; r < uint64_t(count) + uint64_t(deleted); ++r) {
        // n starts as the master's field count and is replaced when the record brings its own.
        int64_t flags, msDiff, seqDiff, n = masterFields, lpCount;
        if (Error e = in.count(flags, "entry flags")) return e;
        if (Error e = in.count(msDiff, "ID delta")) return e;
        if (Error e = in.count(seqDiff, "ID delta")) return e;
        const bool same = flags & kFlagSameFields;
        items.clear();
        if (!same) {
            if (Error e = in.nonNegative(n, "entry field count")) return e;
            if (Error e = in.items(items, n, "entry fields")) return e;  // field, value, ...
        }
        // A record with its own fields holds 2n items, alternating field and value. The call above
        // took the first n and this one takes the rest, so the two labels do not match what the
        // halves contain. A record with the master's fields has just these n values.
        if (Error e = in.items(items, n, "entry values")) return e;
        if (Error e = in.count(lpCount, "entry item count")) return e;
        // The stored count covers flags, two deltas and the values, or those plus the field count
        // and the pairs: with two fields, 2 + 3 = 5 or 2 * 2 + 4 = 8. The items are already in
        // memory, so n is small enough for 2 * n not to overflow.
        if (lpCount != (same ? n + 3 : 2 * n + 4))
            return Error{"stream node entry item count " + std::to_string(lpCount) +
                         " does not match its fields"};
        // Skipped after its items are read, since the cursor has to pass them to reach the next
        // record.
        if (flags & kFlagDeleted) {
            ++dead;
            continue;
        }
        // The pairs are views that do not outlast this round: items is cleared for the next
        // record.
        pairs.clear();
        for (int64_t i = 0; i < n; ++i) {
            if (same)
                pairs.push_back({fields[i].text(), items[i].text()});
            else
                pairs.push_back({items[2 * i].text(), items[2 * i + 1].text()});
        }
        ++live;
        // Negative deltas work through unsigned wrap-around: a master seq of 5 and a delta of -2
        // give 3.
        StreamId id{master.ms + static_cast<uint64_t>(msDiff),
                    master.seq + static_cast<uint64_t>(seqDiff)};
        if (Error e = fn(id, pairs)) return e;
    }
    // The loop fixes the sum of both tallies, so this catches a wrong split, such as counts of 2
    // live and 1 deleted over records of which two are flagged deleted.
    if (live != uint64_t(count) || dead != uint64_t(deleted))
        return Error{"stream node counts do not match its entries"};
    return in.end();
}

namespace {

// Reads one stream value for decodeStreamValue. name_ and blob_ are reused buffers, so a view into
// either lasts until the next read into it.
class StreamDecoder {
  public:
    // Types other than the first two count as version 3, so the caller must pass a stream type.
    StreamDecoder(SnapshotReader& r, uint8_t type, ValueSink& sink)
        : r_(r),
          sink_(sink),
          version_(type == kRdbStreamListpacks    ? 1
                   : type == kRdbStreamListpacks2 ? 2
                                                  : 3) {}
    Error run() {
        uint64_t live = 0;
        if (Error e = nodes(live)) return e;
        if (Error e = meta(live)) return e;
        return groups();
    }

  private:
    Error nodes(uint64_t& live);
    Error meta(uint64_t live);
    Error groups();
    Error group();
    Error consumer();

    // The fixed 16-byte form, used by the pending lists; the counters and groups use readLenId.
    Error readId(StreamId& id) {
        unsigned char b[16];
        if (Error e = r_.readRaw(reinterpret_cast<char*>(b), 16)) return e;
        id = loadId(b);
        return {};
    }
    // Two length-encoded numbers of varying size, ms first.
    Error readLenId(StreamId& id) {
        if (Error e = r_.readLen(id.ms)) return e;
        return r_.readLen(id.seq);
    }

    SnapshotReader& r_;
    ValueSink& sink_;
    const int version_;
    std::string name_, blob_;
};

Error StreamDecoder::nodes(uint64_t& live) {
    uint64_t n;
    if (Error e = r_.readLen(n)) return e;
    StreamId lastNode, lastEntry;
    // Without this flag a first entry with ID 0-0 would be refused, as lastEntry also starts at
    // 0-0.
    bool any = false;
    Error passed;  // the sink's own errors, passed on as they are
    // lastEntry lives outside the node loop, so the order is checked across node borders as well
    // as within a node.
    auto onEntry = [&](StreamId id, std::span<const StreamField> fields) {
        if (any && id <= lastEntry) return Error{"stream entry " + idText(id) + " out of order"};
        any = true;
        lastEntry = id;
        return passed = sink_.streamEntry(id, fields);
    };
    for (uint64_t i = 0; i < n; ++i) {
        if (Error e = r_.readString(name_)) return e;
        if (Error e = r_.readString(blob_)) return e;
        if (name_.size() != 16)
            return r_.fail("stream node key of " + std::to_string(name_.size()) + " bytes");
        StreamId node = loadId(reinterpret_cast<const unsigned char*>(name_.data()));
        if (i > 0 && node <= lastNode) return r_.fail("stream node keys out of order");
        lastNode = node;
        if (blob_.empty()) return r_.fail("empty stream node");
        uint64_t nodeLive;
        // passed is set to an error only by the sink. Other failures, the order check's included,
        // leave it empty and go through r_.fail.
        if (Error e = decodeStreamNode(name_, blob_, onEntry, nodeLive))
            return passed ? passed : r_.fail(e.msg);
        live += nodeLive;
    }
    return {};
}

Error StreamDecoder::meta(uint64_t live) {
    StreamMeta m;
    m.version = version_;
    if (Error e = r_.readLen(m.length)) return e;
    if (Error e = readLenId(m.lastId)) return e;
    // The first form ends after the last ID, and the remaining counters keep their zeros.
    if (version_ >= 2) {
        if (Error e = readLenId(m.firstId)) return e;
        if (Error e = readLenId(m.maxDeletedId)) return e;
        if (Error e = r_.readLen(m.entriesAdded)) return e;
    }
    if (m.length != live)
        return r_.fail("stream of length " + std::to_string(m.length) + " holds " +
                       std::to_string(live) + " entries");
    return sink_.streamMeta(m);
}

Error StreamDecoder::groups() {
    uint64_t n;
    if (Error e = r_.readLen(n)) return e;
    for (uint64_t i = 0; i < n; ++i)
        if (Error e = group()) return e;
    return {};
}

// Delivers the group before its pending entries and consumers, as the sink's order of calls
// requires.
Error StreamDecoder::group() {
    StreamGroup g;
    if (Error e = r_.readString(name_)) return e;
    // A view into name_, which consumer() overwrites, so the sink must get the group before any
    // consumer is read.
    g.name = name_;
    if (Error e = readLenId(g.lastDeliveredId)) return e;
    if (version_ >= 2) {
        uint64_t read;
        if (Error e = r_.readLen(read)) return e;
        g.entriesRead = static_cast<int64_t>(read);  // all ones: unknown
        // 2^64 - 1 becomes -1; other values with the top bit set land below -1 and are refused. In
        // the first form the field keeps its default of -1.
        if (g.entriesRead < -1) return r_.fail("group entries-read counter out of range");
    }
    if (Error e = r_.readLen(g.pendingCount)) return e;
    if (Error e = sink_.streamGroup(g)) return e;
    StreamId prev;
    for (uint64_t i = 0; i < g.pendingCount; ++i) {
        StreamPending p;
        if (Error e = readId(p.id)) return e;
        // The first ID has no predecessor, and prev's initial 0-0 must not count as one.
        if (i > 0 && p.id <= prev) return r_.fail("pending entries out of order");
        prev = p.id;
        if (Error e = r_.readSigned(8, p.deliveryTimeMs)) return e;
        if (Error e = r_.readLen(p.deliveryCount)) return e;
        if (Error e = sink_.streamGroupPending(p)) return e;
    }
    uint64_t consumers;
    if (Error e = r_.readLen(consumers)) return e;
    for (uint64_t i = 0; i < consumers; ++i)
        if (Error e = consumer()) return e;
    return {};
}

// Pending entries are bare IDs here; their delivery times and counts came with the group's list.
Error StreamDecoder::consumer() {
    StreamConsumer c;
    if (Error e = r_.readString(name_)) return e;
    c.name = name_;
    if (Error e = r_.readSigned(8, c.seenTimeMs)) return e;
    if (version_ >= 3)
        if (Error e = r_.readSigned(8, c.activeTimeMs)) return e;
    if (Error e = r_.readLen(c.pendingCount)) return e;
    if (Error e = sink_.streamConsumer(c)) return e;
    StreamId id, prev;
    for (uint64_t i = 0; i < c.pendingCount; ++i) {
        if (Error e = readId(id)) return e;
        if (i > 0 && id <= prev) return r_.fail("consumer pending entries out of order");
        prev = id;
        if (Error e = sink_.streamConsumerPending(id)) return e;
    }
    return {};
}

}  // namespace

// Does not call begin() or end() on the sink; Decoder::value does that around it.
Error decodeStreamValue(SnapshotReader& r, uint8_t type, ValueSink& sink) {
    return StreamDecoder(r, type, sink).run();
}
