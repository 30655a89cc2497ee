/*
 * Stands in for a live target: commands, keys and boundary marks are appended to calls as plain
 * words, so a test can assert their order across the snapshot and the stream. Progress told
 * through advanced() lands in advances alone. A held payload takes one of two ways, chosen by
 * refuseHeld: it is added to the byte count, or it is queued with a refusal until takeRefused()
 * collects it.
 */
#pragma once

// A target writer that records what the copy asks of it, so that the copy's decisions can be
// checked without a server.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "resp.h"
#include "target/target_writer.h"

class FakeWriter : public TargetWriter {
  public:
    struct Call {
        std::string what;  // "key", "apply", "begin", "end", "function", "snapshot", ...
        std::vector<std::string> args;
        int64_t db = 0;
        Pending::Kind kind = Pending::Kind::Internal;
        bool held = false;
        StreamPlace at;
    };
    std::vector<Call> calls;
    std::vector<StreamPlace> advances;  // every place advanced() was told, in order
    std::set<int64_t> databases{0, 1, 2, 3, 4, 5};
    // Held payloads come back refused as unknown, as from a target of an older release.
    bool refuseHeld = false;

    ResumePoint resumePoint() const override { return {}; }
    // Narrow or widen databases in a test to steer which target databases are accepted.
    bool takes(int64_t, int64_t targetDb) override { return databases.count(targetDb) > 0; }

    Error beginSnapshot() override { return record("snapshot"); }
    Error loadFunction(const std::string& code) override { return record("function", {code}); }
    Error sendKey(const KeyCommand& c) override {
        // Recorded before the refusal is decided, so a refused key still shows up in calls, with
        // held set.
        Call call{"key", words(c.encoded), c.db, c.kind, c.held != nullptr, {}};
        calls.push_back(std::move(call));
        if (c.held && refuseHeld) {
            // The reason is written into the shared payload itself, so whoever collects it from
            // takeRefused() finds it there.
            c.held->refusal = "ERR DUMP payload version or checksum are wrong";
            refused_.push_back(c.held);
        } else if (c.held) {
            // Refused payloads never enter this total, and takeRefused() does not lower it.
            held_ += c.held->payload.size();
        }
        return {};
    }
    std::optional<RebuildSink::LongArgument> longArguments(const std::string&, int64_t) override {
        return std::nullopt;
    }
    Error endSnapshot(const StreamStart& start) override {
        return record("snapshot end", {start.replId, std::to_string(start.offset)});
    }
    size_t heldBytes() const override { return held_; }
    std::vector<std::shared_ptr<HeldPayload>> takeRefused() override {
        // The exchange leaves the queue empty, so each refusal is handed out once.
        return std::exchange(refused_, {});
    }

    Error apply(const CommandArgs& argv, int64_t targetDb, const StreamPlace& at) override {
        Call call{"apply", {}, targetDb, Pending::Kind::Apply, false, at};
        // Copied into strings of their own, so the record outlives argv.
        for (size_t i = 0; i < argv.size(); ++i) call.args.emplace_back(argv[i]);
        calls.push_back(std::move(call));
        return {};
    }
    void beginTransaction(const StreamPlace& at) override { (void)record("begin", {}, at); }
    Error endTransaction(const StreamPlace& at) override { return record("end", {}, at); }
    Error advanced(const StreamPlace& at, bool) override {
        advances.push_back(at);
        return {};
    }
    Error keepAlive() override { return record("keepalive"); }
    Error dropOpen() override { return record("drop"); }
    Error flush() override { return {}; }
    Error drain() override { return {}; }
    Error failure() override { return {}; }
    void onLost(std::function<void()>) override {}
    // Hands the given error straight back, so as long as why holds one, a lost connection stays
    // lost.
    Result<ResumePoint> reconnect(const Error& why, int64_t) override { return {{}, why}; }

    // The words of an encoded command.
    static std::vector<std::string> words(std::string_view encoded) {
        Reply r;
        auto used = parseReply(encoded, r);
        std::vector<std::string> out;
        // Bytes that do not parse become one marker word, which then shows up in the failing
        // comparison.
        if (!used.ok()) return {"<unparsable>"};
        for (const Reply& e : r.elements) out.push_back(e.str);
        return out;
    }

  private:
    // For calls that concern no database: their db of 0 is a filler, not a choice of database 0.
    Error record(std::string what, std::vector<std::string> args = {}, StreamPlace at = {}) {
        calls.push_back({std::move(what), std::move(args), 0, Pending::Kind::Internal, false, at});
        return {};
    }
    std::vector<std::shared_ptr<HeldPayload>> refused_;
    size_t held_ = 0;
};
