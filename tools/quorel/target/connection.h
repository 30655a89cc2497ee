#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cli/access.h"
#include "resp.h"
#include "status/stats.h"
#include "target/connection_setup.h"
#include "wire/command_args.h"
#include "wire/stream.h"

// A snapshot key's payload kept while a target may refuse it as unknown (its release could
// not be read), so that the key can then be rebuilt as commands.
struct HeldPayload {
    std::string key;
    int64_t db = 0;
    int64_t expireMs = -1;
    std::string payload;
    std::string refusal;  // the target's text, once refused
};

// What it takes to send a command (or a transaction) again, for a writer that may have to;
// the connection only counts its bytes, to bound what waits for an answer.
struct SentUnit {
    virtual ~SentUnit() = default;
    virtual size_t bytes() const = 0;
};

// One command of the tool's own transaction, as EXEC's answer counts it.
struct QueuedCommand {
    std::string what;
    bool fromStream = false;  // a command of the source's stream, not one of the tool's own
};

// What a sent command was, so that its reply can be counted and explained.
struct Pending {
    enum class Kind {
        Restore,   // one snapshot key; `what` is the key
        Apply,     // one command of the replication stream; `what` is its name
        Exec,      // the end of a forwarded transaction
        Internal,  // SELECT, MULTI: a refusal leaves the target in an unknown state
        Function,  // one function library of the snapshot; `what` is its load command
        TxPart,    // a command queued inside a cluster target's transaction; EXEC counts it
        Queued,    // a stream command queued in a standalone target's batch; EXEC counts it
        Rebuild,   // one batch of a value rebuilt as commands; `what` is the key
        Floor,     // a cluster master's floor: a refusal is no loss, the next one goes elsewhere
    };
    Kind kind = Kind::Internal;
    std::string what;
    // The order it was sent in and what sending it again takes, for a writer that keeps them;
    // set on a unit's last command (the command itself, or the EXEC of a transaction).
    uint64_t seq = 0;
    std::shared_ptr<const SentUnit> unit = nullptr;
    uint32_t part = 0;  // which command of its unit it is, for a unit sent as several
    // Where in the source's stream the command began, when its answer means the target has
    // applied it (Apply outside a transaction, Exec); -1 otherwise.
    int64_t streamStart = -1;
    // Restore only: the payload, kept for a rebuild should the target not know its format.
    std::shared_ptr<HeldPayload> held = nullptr;
    // The EXEC of the tool's own transaction: what each queued command was, in order, so that
    // each is counted by its place in EXEC's answer and a refusal names its command.
    // unitCommands: how many of the source's commands a unit's EXEC applies, its first ones.
    std::vector<QueuedCommand> batch = {};
    size_t unitCommands = 0;
    // Once answered without an error, the target holds the stream up to this offset for good
    // (a checkpoint or a floor); -1 for any other command.
    int64_t heldThrough = -1;
};

// For a connection whose unanswered commands may go elsewhere (a cluster target's master):
// sees each reply first and keeps the ones that mean "not here" instead of their being counted.
class ReplyKeeper {
  public:
    virtual ~ReplyKeeper() = default;
    // Called under the connection's lock; true when it took p.
    virtual bool take(Pending& p, const Reply& r) = 0;
};

// True for the replies a server gives a RESTORE whose payload format it cannot read.
bool refusedAsUnknown(const Reply& r);

// Counts a reply to p in stats and logs a refusal.
void accountReply(Stats& stats, const Pending& p, const Reply& r);

// A command sent and its answer read at once; an error the server answers is an answer.
using SyncCall = std::function<Result<Reply>(const std::vector<std::string_view>& args)>;

// One pipelined connection to the target: commands go out in order while a thread reads
// the replies and counts them, with at most a bounded number unanswered. Once the connection
// is lost every call returns the reason, and whoever waits is woken: nothing can be copied
// without it.
class TargetConn {
  public:
    // Commands unanswered at most before send() waits, and the bytes of units kept for sending
    // again (a cluster target's master).
    static constexpr size_t kMaxUnanswered = 20000;
    static constexpr size_t kMaxKeptBytes = 256u << 20;

    // A target that leaves commands unanswered for timeoutSec counts as lost. A clientName
    // names the connection on the server (CLIENT SETNAME), where a refusal does not matter.
    // setup, where given, asks what it needs on the named connection before anything is sent
    // on it; its error ends the connection.
    static Result<std::unique_ptr<TargetConn>> connect(
        const std::string& addr, const PeerAccess& auth, Stats& stats, int timeoutSec = 60,
        const std::string& clientName = "",
        const std::function<Error(const SyncCall&)>& setup = nullptr);
    ~TargetConn();
    TargetConn(const TargetConn&) = delete;
    TargetConn& operator=(const TargetConn&) = delete;

    // Queues one encoded command; waits while too many are unanswered.
    [[nodiscard]] Error send(std::string_view encoded, Pending what);
    // The same for a command given by its arguments, encoded on the way out, so that a large
    // one is never held twice.
    [[nodiscard]] Error sendArgs(const CommandArgs& args, Pending what);
    // A command written as it is made, for one with an argument too long to hold: its count of
    // arguments, then each argument whole, or its length and then its bytes in pieces. Anything
    // else sent before the command is complete gives the connection up.
    [[nodiscard]] Error beginCommand(size_t args, Pending what);
    [[nodiscard]] Error argument(std::string_view arg);
    [[nodiscard]] Error beginArgument(uint64_t length);
    [[nodiscard]] Error argumentBytes(std::string_view piece);
    // Writes whatever is queued.
    [[nodiscard]] Error flush();
    // Writes whatever is queued and waits until every command sent so far is answered.
    [[nodiscard]] Error drain();
    // The reason the connection was lost, or no error while it works; its kind tells a lost
    // connection from the target refusing what the copy cannot go on without.
    [[nodiscard]] Error failure();
    // How many databases the target has, read when the connection was made.
    int64_t databases() const { return databases_; }
    // Runs wake on the reply thread when the connection is lost (at once when it already is),
    // so that a thread blocked elsewhere, on the source, can give up too; nullptr stops it.
    void onFailure(std::function<void()> wake);

    // From now on keeper sees every reply first; a lost connection then keeps what it had not
    // answered, also what is sent after the loss, for close().
    void keepWith(ReplyKeeper* keeper) { keeper_ = keeper; }
    // While something is unanswered and nothing arrives, check runs on the reply thread about
    // once a second with the seconds of silence; a non-empty answer (why the target is gone,
    // such as a failover) ends the connection as lost before the time-out. Set before sending.
    void setStallCheck(std::function<std::string(int silentSeconds)> check) {
        stallCheck_ = std::move(check);
    }
    // Runs on the reply thread with a command's heldThrough once it is answered. Set before
    // sending.
    void setOnHeld(std::function<void(int64_t)> f) { onHeld_ = std::move(f); }
    // True once the keeper took a reply or the connection was lost.
    bool troubled() const { return troubled_.load(std::memory_order_relaxed); }
    // Clears troubled() while the connection works, once the keeper's replies were taken.
    void settle();
    // Bytes of held payloads not yet answered or taken back.
    size_t heldBytes() const { return heldBytes_.load(std::memory_order_relaxed); }
    // The held payloads the target refused as unknown; they leave heldBytes().
    std::vector<std::shared_ptr<HeldPayload>> takeRefused();
    // Ends the connection and hands back every command not answered, in order.
    std::vector<Pending> close();
    const std::string& addr() const { return addr_; }

  private:
    TargetConn(Stream stream, std::string addr, int64_t databases, Stats& stats, int timeoutSec);
    [[nodiscard]] Error admit(Pending what);
    [[nodiscard]] Error endArgument();
    [[nodiscard]] Error abandon(const std::string& why);
    [[nodiscard]] Error emit(std::string_view bytes);
    [[nodiscard]] Error write(std::string_view bytes);
    void readReplies();
    [[nodiscard]] Error stalled(int& silent);
    [[nodiscard]] Error takeReplies(const std::string& buf, size_t& pos);
    [[nodiscard]] Error takeReply(const Reply& r);
    void fail(Error err);
    void failLocked(Error err);  // holds mu_
    // Holds mu_: a sender waiting for the unanswered to fall may go on.
    bool roomAgain() const {
        return pending_.size() < kMaxUnanswered / 2 && keptBytes_ < kMaxKeptBytes / 2;
    }

    Stream stream_;  // written by the caller's thread, read by the reply thread
    std::string addr_;
    int64_t databases_;
    Stats& stats_;
    std::string out_;
    size_t argsLeft_ = 0;      // of the command being written
    uint64_t bytesLeft_ = 0;   // of the argument being written
    bool midCommand_ = false;  // a command written as it is made is not complete yet
    std::mutex mu_;
    std::condition_variable changed_;
    int roomWaiters_ = 0;   // senders waiting for the unanswered to fall
    int drainWaiters_ = 0;  // callers of drain() waiting for every answer
    std::deque<Pending> pending_;
    bool answering_ = false;  // a reply taken off pending_ and not yet counted
    // Commands taken, written whole to the target, and answered: only what the target has
    // whole and leaves unanswered is its silence; a command still held here, or half written
    // while the source is slow to give the rest, is not.
    uint64_t admitted_ = 0;
    uint64_t written_ = 0;
    uint64_t answered_ = 0;
    Error failed_;  // set once by the reply thread; every later call returns it
    int timeoutSec_;
    ReplyKeeper* keeper_ = nullptr;
    std::function<std::string(int)> stallCheck_;
    std::function<void(int64_t)> onHeld_;
    std::atomic<bool> troubled_{false};
    size_t keptBytes_ = 0;  // bytes of units awaiting an answer
    std::vector<std::shared_ptr<HeldPayload>> refused_;
    std::vector<std::shared_ptr<const SentUnit>> spentUnits_;  // answered, to be freed by senders
    std::atomic<size_t> heldBytes_{0};
    std::function<void()> wake_;
    std::atomic<bool> closing_{false};
    std::thread reader_;
};
