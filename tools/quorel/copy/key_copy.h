#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "copy/write_gate.h"
#include "result.h"
#include "snapshot/payload_compat.h"
#include "snapshot/rdb.h"
#include "snapshot/rebuild_sink.h"
#include "status/stats.h"
#include "target/target_format.h"
#include "target/target_writer.h"

// What the target takes, as read when it was opened.
struct TargetTerms {
    TargetFormat format;
    int version = 0;            // its snapshot format version; 0 when unknown
    bool holdPayloads = false;  // the version is unknown: payloads it refuses are rebuilt
    uint64_t bigKeyBytes = 0;   // values whose payload passes it are rebuilt as commands

    // What the payloads bound for it must fit.
    PayloadTarget payloads() const { return {version, format.commands.has("vadd")}; }
};

// How each snapshot key goes to the target: a plain string as SET (or SETNX), which costs the
// target less than loading its payload; every other value, and an expired string, as RESTORE;
// a value too large or too new for that, or refused as unknown, rebuilt as commands.
class KeyCopy {
  public:
    // A value is held whole, to go as one RESTORE or SET, up to this size at most; a larger one
    // is streamed and rebuilt as commands whatever --bigkeysize says, so the tool's memory stays
    // bounded and the target is not blocked by one huge RESTORE.
    static constexpr uint64_t kMaxHeldValue = 16u << 20;
    // Payloads kept unanswered for a rebuild should the target refuse them, at most.
    static constexpr size_t kMaxHeldBytes = 64u << 20;

    KeyCopy(TargetWriter& target, TargetTerms terms, Stats& stats)
        : target_(target), t_(terms), stats_(stats) {}

    const TargetTerms& terms() const { return t_; }
    // Keys the target may hold already are replaced (--rewrite, or a copy again over one).
    void setReplace(bool replace) { replace_ = replace; }
    // Asked before each key of a cluster source's snapshot; none for any other source.
    void setGate(WriteGate* gate) { gate_ = gate; }

    // One snapshot key into target database db; its payload may be taken.
    [[nodiscard]] Error copy(RdbEntry& e, int64_t db);
    // A value too large to hold, rebuilt as bounded commands as the parser reads it.
    [[nodiscard]] Error copyLarge(const RdbEntryHeader& h, int64_t db, LargeValue& v);
    // Rebuilds the keys whose held payload the target refused; with untilNone (once every
    // payload is answered), also waits for the rebuilds' answers.
    [[nodiscard]] Error rebuildRefused(bool untilNone);

  private:
    [[nodiscard]] Error setString(const RdbEntry& e, int64_t db);
    [[nodiscard]] Error restorePayload(RdbEntry& e, int64_t db,
                                       std::optional<uint64_t> stringLength, bool live);
    [[nodiscard]] Error passLargeModule(const RdbEntryHeader& h, LargeValue& v);
    [[nodiscard]] Error restoreExpired(const RdbEntryHeader& h, int64_t db, LargeValue& v);
    [[nodiscard]] Error sendExpired(const std::string& key, int64_t db, int64_t expireMs);
    [[nodiscard]] Error sendRestore(const std::string& key, int64_t db,
                                    std::shared_ptr<HeldPayload> held = nullptr);
    [[nodiscard]] Error rebuildPayload(const HeldPayload& h, const std::string& why);
    RebuildSink::Options rebuildOptions(int64_t expireMs) const;
    RebuildSink::Emit emitFor(const std::string& key, int64_t db);
    void countRebuilt(const std::string& key, const RebuildSink& sink, const std::string& why);
    void failStringTooLong(const std::string& key, uint64_t length);
    // Leaves room for the command's other arguments in the target's query buffer.
    uint64_t longestArgument() const {
        return t_.format.maxQueryBytes - std::min<uint64_t>(t_.format.maxQueryBytes, 1 << 20);
    }

    TargetWriter& target_;
    WriteGate* gate_ = nullptr;
    TargetTerms t_;
    Stats& stats_;
    bool replace_ = false;
    std::string cmd_;
    std::string stringValue_;  // a plain string value on its way as SET
};
