/*
 * Turns either way of naming a source into a list of shards. A comma list becomes one node per
 * item without network traffic. A seed address is asked for its cluster nodes over one short-lived
 * hiredis connection, and the reply text is built into a node tree that must pass its slot check
 * before addresses are listed. The fetch runs in a fixed order: connect, prepare the socket,
 * authenticate if there is a password, then query. Failures travel up as Error values inside a
 * Result, and the first one ends the call.
 */
#include "source.h"

#include "host_port.h"
#include "log.h"
#include "text.h"

#include <hiredis/hiredis.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <vector>

ShardList getSourceAddrListByFromList(const std::string& fromList) {
    ShardList out;
    for (const std::string& item : splitAll(fromList, ',')) {
        auto n = std::make_shared<Node>();
        // No cluster is asked for slots in this mode, so the item text fills both fields:
        // "a:1,b:2" gives two nodes whose SlotRange reads "a:1" and "b:2".
        n->Addr = item;
        n->SlotRange = item;
        out.push_back(std::move(n));
    }
    return out;
}

std::string mappingAddr(const Context& ctx, const std::string& from, bool printLog) {
    auto it = ctx.fromMap.find(from);
    // The lookup needs the whole address to match; without an entry the input comes back unchanged
    // and nothing is logged.
    if (it == ctx.fromMap.end()) return from;
    if (printLog) logVerbatim("find mapping , change '" + from + "' to '" + it->second + "'");
    return it->second;
}

namespace {

constexpr int kConnectTimeoutSec = 5;
constexpr int kIoTimeoutSec = 3;
constexpr int kKeepAliveSec = 300;

// These deleters let the early returns below release the connection and the reply without cleanup
// code of their own.
struct ContextFree {
    void operator()(redisContext* c) const { redisFree(c); }
};
struct ReplyFree {
    void operator()(redisReply* r) const { freeReplyObject(r); }
};
using RedisConn = std::unique_ptr<redisContext, ContextFree>;
using RedisReplyPtr = std::unique_ptr<redisReply, ReplyFree>;

Error connError(const redisContext* c) {
    // The numeric code stands in when hiredis left no text, so the message is not blank.
    if (c->errstr[0] != '\0') return Error{c->errstr};
    return Error{"connection error " + std::to_string(c->err)};
}

// Every socket option the request needs, applied right after the connect.
Error prepareSocket(redisContext* c) {
    int fd = c->fd;
    // The current flags are read first so that setting close-on-exec keeps the others. Without it
    // a child process started meanwhile could inherit the socket.
    int flags = fcntl(fd, F_GETFD);
    if (flags < 0 || fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) {
        return Error{sysError("set close-on-exec on the connection", errno)};
    }
    int on = 1;
    // One value serves both options: the first probe goes out after 300 idle seconds, and
    // unanswered probes follow 300 seconds apart.
    int period = kKeepAliveSec;
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) < 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period) < 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period) < 0) {
        return Error{sysError("set keep-alive on the connection", errno)};
    }
    struct timeval io {};
    // This 3 second limit covers reads and writes; the 5 second limit covers only the connect,
    // which is over by now.
    io.tv_sec = kIoTimeoutSec;
    if (redisSetTimeout(c, io) != REDIS_OK) return connError(c);
    return {};
}

std::string replyKind(const redisReply* r) {
    switch (r->type) {
        case REDIS_REPLY_ARRAY:
            return "an array reply of " + std::to_string(r->elements) + " elements";
        case REDIS_REPLY_INTEGER:
            return "an integer reply (" + std::to_string(r->integer) + ")";
        case REDIS_REPLY_NIL:
            return "a nil reply";
        default:
            return "a reply of unknown type " + std::to_string(r->type);
    }
}

// One command; an error reply becomes the error, with its text as the server sent it.
Result<RedisReplyPtr> command(redisContext* c, std::initializer_list<std::string_view> words) {
    std::vector<const char*> argv;
    std::vector<size_t> argvlen;
    // Words are passed with explicit lengths, so a password holding spaces or a NUL byte stays one
    // argument. The views must outlive the call, since only pointers are collected here.
    for (std::string_view w : words) {
        argv.push_back(w.data());
        argvlen.push_back(w.size());
    }
    RedisReplyPtr reply(static_cast<redisReply*>(
        redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), argvlen.data())));
    // hiredis returns null when the exchange itself failed, and the reason is then in the context,
    // not in a reply.
    if (!reply) return {nullptr, connError(c)};
    if (reply->type == REDIS_REPLY_ERROR) {
        std::string text(reply->str, reply->len);
        // An empty text would read as success.
        if (text.empty()) text = "empty error reply";
        return {nullptr, Error{std::move(text)}};
    }
    return {std::move(reply), {}};
}

}  // namespace

Result<std::string> fetchClusterNodes(const std::string& addr, const std::string& password) {
    auto hp = splitHostPort(addr);
    if (!hp.ok()) return {"", hp.err};

    struct timeval connectTimeout {};
    connectTimeout.tv_sec = kConnectTimeoutSec;
    RedisConn conn(redisConnectWithTimeout(hp.value.host.c_str(), hp.value.port, connectTimeout));
    if (!conn) return {"", Error{"cannot allocate a connection"}};
    // A failed connect still yields a context, with err set; null means there was none to hold the
    // reason.
    if (conn->err) return {"", connError(conn.get())};
    if (Error e = prepareSocket(conn.get())) return {"", e};

    if (!password.empty()) {
        auto auth = command(conn.get(), {"auth", password});
        if (!auth.ok()) return {"", auth.err};
    }
    auto nodes = command(conn.get(), {"cluster", "nodes"});
    if (!nodes.ok()) return {"", nodes.err};
    const redisReply* r = nodes.value.get();
    if (r->type != REDIS_REPLY_STRING && r->type != REDIS_REPLY_STATUS) {
        return {"", Error{"CLUSTER NODES gave " + replyKind(r) + ", not text"}};
    }
    return {std::string(r->str, r->len), {}};
}

Result<ShardList> getSourceAddrListByOne(const std::string& sourceAddr, const std::string& password,
                                         const std::string& syncRole) {
    auto info = fetchClusterNodes(sourceAddr, password);
    if (!info.ok()) {
        return {{}, Error{"get cluster nodes from " + sourceAddr + " failed, err:" + info.err.msg}};
    }
    std::shared_ptr<RootNode> root = BuildNodeTreeByLines(info.value);
    // Checked before listing, so an incomplete slot layout gives an error and not a partial shard
    // list.
    if (!root->CheckSlotRange()) return {{}, Error{"slot does not fill up the cluster "}};
    return root->ListAddrByOption(syncRole);
}
