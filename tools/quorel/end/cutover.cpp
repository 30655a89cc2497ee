/*
 * Prepares the moment when clients can move from the source to the target. It finds the source
 * shards and checks that each has a live copy, pauses writes on the source masters, notes their
 * stream offsets, waits until the target's checkpoints reach them, and compares both sides. The
 * steps share the list of shards, the marks of which are paused and the time the pause ends, and
 * must run in that order. A failing step goes through one exit that lifts the pauses; success
 * leaves them in place and prints how long they still last.
 */
#include "end/cutover.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "cli/options.h"
#include "end/source_shards.h"
#include "end/target_nodes.h"
#include "escape.h"
#include "fd.h"
#include "log.h"
#include "verify/diff_report.h"
#include "verify/verify.h"

namespace {

using Clock = std::chrono::steady_clock;

// How often the target's checkpoints are read while waiting; the check that the copies are still
// alive runs less often, at the interval below.
constexpr auto kPollEvery = std::chrono::milliseconds(100);
constexpr auto kCopiesEvery = std::chrono::seconds(1);

// The handler does nothing but set this flag, the kind of object a signal handler may write. The
// wait and the comparison look at it and fail in the ordinary way, so the unpausing happens
// outside the handler.
volatile std::sig_atomic_t interrupted = 0;

void onInterrupt(int) {
    interrupted = 1;
}

// Ctrl-C or a TERM while the sources are paused ends the cut-over as a failure, which unpauses
// them, rather than leaving them paused until the pause runs out.
void catchInterrupts() {
    struct sigaction sa {};
    sa.sa_handler = onInterrupt;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
}

// Entry i of the pause marks belongs to shard i. The marks stay empty until pause() runs, so a
// failure before it finds nothing to unpause.
class Cutover {
  public:
    explicit Cutover(const SyncOptions& o) : o_(o) {}
    // The exit status; every line said.
    int run();

  private:
    [[nodiscard]] Error prepare();
    [[nodiscard]] Error checkCopies();
    [[nodiscard]] Error pause();
    [[nodiscard]] Error waitCaughtUp();
    [[nodiscard]] Error waitRound(std::vector<bool>& done, std::vector<std::string>& behind);
    [[nodiscard]] Error compare();
    void unpause();
    int fail(const Error& why);
    Error onShard(const SourceShard& s, const std::string& why) const {
        return Error{"shard " + printable(s.master) + ": " + why};
    }
    // Goes negative once the pause has run out.
    double secondsLeft() const {
        return std::chrono::duration<double>(pausedUntil_ - Clock::now()).count();
    }

    const SyncOptions& o_;
    std::vector<SourceShard> shards_;
    std::unique_ptr<TargetNodes> target_;
    std::vector<bool> paused_;
    Clock::time_point pausedUntil_{};
};

Error Cutover::prepare() {
    auto shards = findSourceShards(o_);
    if (!shards.ok()) return shards.err;
    shards_ = std::move(shards.value);
    auto target = TargetNodes::open(o_.target, targetAccess(o_));
    if (!target.ok()) return target.err;
    target_ = std::move(target.value);
    // Checked before anything is paused, so a missing copy costs the source no stopped writes.
    return checkCopies();
}

// Every shard has a copy into the target, of the run its checkpoints belong to.
Error Cutover::checkCopies() {
    auto copies = target_->copies();
    if (!copies.ok()) return copies.err;
    for (SourceShard& s : shards_)
        if (Error e = findLiveCopy(s, *target_, copies.value)) return onShard(s, e.msg);
    return {};
}

// The pause is taken to end when asked for on the first master, so that what the line says
// of it errs short.
Error Cutover::pause() {
    // Widened before multiplying, since the milliseconds of a long pause can pass the range of
    // int; 30 s become 30000.
    const auto ms = std::to_string(int64_t{o_.pauseSec} * 1000);
    pausedUntil_ = Clock::now() + std::chrono::seconds(o_.pauseSec);
    paused_.assign(shards_.size(), false);
    for (size_t i = 0; i < shards_.size(); ++i) {
        // WRITE holds back writing commands only, so the sources can still be read for the
        // comparison.
        auto r = shards_[i].conn.call({"CLIENT", "PAUSE", ms, "WRITE"});
        if (!r.ok()) return onShard(shards_[i], "cannot pause its writes: " + r.err.msg);
        // Marked only once the master has agreed. If the second of three refuses, the first alone
        // is marked, and only that one is unpaused.
        paused_[i] = true;
    }
    // Offsets are read after the pauses: one read earlier could be passed by a later write, and
    // the target would count as caught up without it.
    for (SourceShard& s : shards_)
        if (Error e = readSourceOffset(s)) return onShard(s, e.msg);
    logf(
        "cutover: writes paused on %zu source master(s) for %d s; waiting for the target to "
        "apply their streams up to their offsets",
        shards_.size(), o_.pauseSec);
    return {};
}

// Takes only masters marked as paused; the size test covers a failure in prepare(), when there are
// shards but no marks yet.
void Cutover::unpause() {
    for (size_t i = 0; i < shards_.size(); ++i)
        if (i < paused_.size() && paused_[i]) (void)shards_[i].conn.call({"CLIENT", "UNPAUSE"});
}

// One look at every shard not caught up yet; behind says where each stands.
Error Cutover::waitRound(std::vector<bool>& done, std::vector<std::string>& behind) {
    for (size_t i = 0; i < shards_.size(); ++i) {
        if (done[i]) continue;
        SourceShard& s = shards_[i];
        auto at = appliedPosition(s, *target_);
        if (!at.ok()) return onShard(s, "reading the target's checkpoints: " + at.err.msg);
        // Offsets compare only within one replication id. With the source at 5000, a checkpoint of
        // the same id at 4990 waits, while 5000 or 5012 is enough; under another id no offset
        // counts. A shard once done is not looked at again.
        if (at.value && at.value->replId == s.replId && at.value->offset >= s.offset) {
            done[i] = true;
            logf("cutover: %s: the target holds its stream up to offset %lld",
                 printable(s.master).c_str(), static_cast<long long>(s.offset));
            continue;
        }
        // Rewritten each round, so a timeout reports the latest position. The entry of a finished
        // shard goes stale, but only that of a late one is read.
        if (!at.value)
            behind[i] = "the target's checkpoints hold no stream position (a full copy under way?)";
        else if (at.value->replId != s.replId)
            behind[i] = "the target's checkpoints are of replication id " +
                        printable(at.value->replId) + ", the source's is " + printable(s.replId);
        else
            behind[i] = "the target's checkpoints reach offset " +
                        std::to_string(at.value->offset) + " of " + std::to_string(s.offset);
    }
    return {};
}

Error Cutover::waitCaughtUp() {
    std::vector<bool> done(shards_.size(), false);
    std::vector<std::string> behind(shards_.size());
    // One interval ahead, because prepare() has just made this check.
    auto nextCopies = Clock::now() + kCopiesEvery;
    for (;;) {
        // The round comes before the tests for interruption and time, so a target that catches up
        // in the last moment still counts.
        if (Error e = waitRound(done, behind)) return e;
        // The first shard still behind speaks for all in the messages: with done, late, late it is
        // the second one, and its index also picks the matching text from behind.
        const auto late = std::find(done.begin(), done.end(), false);
        if (late == done.end()) return {};
        const SourceShard& s = shards_[static_cast<size_t>(late - done.begin())];
        if (interrupted) return onShard(s, "interrupted while waiting for the target");
        if (Clock::now() >= pausedUntil_)
            return onShard(s, "the target did not catch up within the pause of " +
                                  std::to_string(o_.pauseSec) + " s (--pause): " +
                                  behind[static_cast<size_t>(late - done.begin())]);
        // A tool that ends meanwhile would never bring the target further.
        if (Clock::now() >= nextCopies) {
            nextCopies = Clock::now() + kCopiesEvery;
            if (Error e = checkCopies()) return e;
        }
        std::this_thread::sleep_for(kPollEvery);
    }
}

// As verify compares; the copies' checkpoints carry the shards' names.
Error Cutover::compare() {
    std::vector<std::string> names;
    for (const SourceShard& s : shards_) names.insert(names.end(), s.names.begin(), s.names.end());
    auto r = runVerify(o_, names);
    if (!r.ok()) return Error{"comparing the target with the sources: " + r.err.msg};
    // The report lines and the JSON file are written before the verdict, so a comparison that
    // finds differences leaves them too. A JSON file that cannot be written fails the cut-over.
    for (const std::string& line : reportLines(r.value)) logVerbatim(line);
    if (!o_.json.empty())
        if (Error e = writeJsonReport(r.value, o_.json)) return e;
    // Tested before equality: an interrupted run ends as a failure even when both sides match.
    if (interrupted) return Error{"interrupted while comparing"};
    if (r.value.equal()) return {};
    // The shard named is that of the first difference, while the count covers the differences of
    // all shards.
    const KeyDiff& first = r.value.diffs.front();
    return Error{"shard " + printable(r.value.sources.at(first.node)) + ": " +
                 std::to_string(r.value.diffs.size()) + " keys differ on the target, the first " +
                 markerFree(std::string("\"") + printable(first.key) + "\" (" +
                            diffKindName(first.diff.kind) + ": " + first.diff.reason + ")")};
}

int Cutover::fail(const Error& why) {
    // Unpauses before it logs, so writes resume without delay. The marks are not cleared, which
    // lets the message still tell whether anything had been paused.
    unpause();
    const bool wasPaused = std::find(paused_.begin(), paused_.end(), true) != paused_.end();
    logVerbatim(markerFree("quorel cutover: " + why.msg +
                           (wasPaused ? "; the sources' writes are unpaused" : "")));
    return 1;
}

int Cutover::run() {
    catchInterrupts();
    if (Error e = prepare()) return fail(e);
    if (Error e = pause()) return fail(e);
    if (Error e = waitCaughtUp()) return fail(e);
    if (Error e = compare()) return fail(e);
    // Measured after the comparison, which uses up the same pause. With 12.7 s left the line says
    // 12, erring short; with 0.6 s left the run fails rather than announce 0.
    const double left = secondsLeft();
    if (left < 1)
        return fail(Error{"the pause of " + std::to_string(o_.pauseSec) +
                          " s ran out while comparing: give a longer --pause"});
    char line[256];
    std::snprintf(line, sizeof line,
                  "cut over now: the target holds what the %zu source master(s) hold; their "
                  "writes stay paused for another %lld s\n",
                  shards_.size(), static_cast<long long>(left));
    (void)writeAll(STDOUT_FILENO, line);
    // Nothing is unpaused on this path: the writes stay stopped while clients are moved, until the
    // pause runs out by itself.
    return 0;
}

}  // namespace

// A usage error returns 2 before any server is contacted; after that the status is 0 or 1. The
// parsed options must outlive the run, which holds them by reference.
int runCutoverCommand(const std::vector<std::string>& args) {
    auto o = parseCutoverArgs(args, OptionEnvironment::fromProcess());
    if (!o.ok()) {
        logVerbatim(markerFree("quorel cutover: " + o.err.msg));
        return 2;
    }
    return Cutover(o.value).run();
}
