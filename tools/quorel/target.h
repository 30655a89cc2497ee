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

#include "fd.h"
#include "stats.h"

// What a sent command was, so that its reply can be counted and explained.
struct Pending {
    enum class Kind {
        Restore,   // one snapshot key; `what` is the key
        Apply,     // one command of the replication stream; `what` is its name
        Exec,      // the end of a forwarded transaction
        Internal,  // SELECT, MULTI: a refusal leaves the target in an unknown state
        Function,  // one function library of the snapshot; `what` is its load command
        Rebuild,   // one batch of a value rebuilt as commands; `what` is the key
    };
    Kind kind = Kind::Internal;
    std::string what;
};

// One pipelined connection to the target: commands go out in order while a thread reads
// the replies and counts them, with at most a bounded number unanswered. Once the connection
// is lost every call returns the reason, and whoever waits is woken: nothing can be copied
// without it.
class Target {
  public:
    static Result<std::unique_ptr<Target>> connect(const std::string& addr, const std::string& auth,
                                                   Stats& stats);
    ~Target();
    Target(const Target&) = delete;
    Target& operator=(const Target&) = delete;

    // Queues one encoded command; waits while too many are unanswered.
    [[nodiscard]] Error send(std::string_view encoded, Pending what);
    // Writes whatever is queued.
    [[nodiscard]] Error flush();
    // Writes whatever is queued and waits until every command sent so far is answered.
    [[nodiscard]] Error drain();
    // The reason the connection was lost, or no error while it works.
    [[nodiscard]] Error failure();
    // How many databases the target has, read when the connection was made.
    int64_t databases() const { return databases_; }
    // Runs wake on the reply thread when the connection is lost (at once when it already is),
    // so that a thread blocked elsewhere, on the source, can give up too; nullptr stops it.
    void onFailure(std::function<void()> wake);

  private:
    Target(Fd fd, std::string addr, int64_t databases, Stats& stats);
    void readReplies();
    [[nodiscard]] Error takeReplies(const std::string& buf, size_t& pos);
    [[nodiscard]] Error takeReply(const struct Reply& r);
    void account(const Pending& p, const struct Reply& r);
    void fail(Error err);

    Fd fd_;
    std::string addr_;
    int64_t databases_;
    Stats& stats_;
    std::string out_;
    std::mutex mu_;
    std::condition_variable changed_;
    std::deque<Pending> pending_;
    Error failed_;  // set once by the reply thread; every later call returns it
    std::function<void()> wake_;
    std::atomic<bool> closing_{false};
    std::thread reader_;
};
