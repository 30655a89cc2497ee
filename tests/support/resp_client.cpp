#include "support/resp_client.h"

#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cstring>

#include "host_port.h"
#include "keys/own_keys.h"

namespace {

Result<Fd> connectTo(const std::string& addr) {
    auto hp = splitHostPort(addr);
    if (!hp.ok()) return {Fd(), hp.err};
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (int rc = getaddrinfo(hp.value.host.c_str(), std::to_string(hp.value.port).c_str(), &hints,
                             &res)) {
        return {Fd(), Error{"resolve " + addr + ": " + gai_strerror(rc)}};
    }
    // This error stands if the list is empty; otherwise the last failed address replaces it.
    Result<Fd> out{Fd(), Error{"connect " + addr + ": no address"}};
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        Fd fd(socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
        if (fd.valid() && connect(fd.get(), ai->ai_addr, ai->ai_addrlen) == 0) {
            // Limits each wait for data to 30 s. It is set after connecting, so it does not
            // shorten the connect itself.
            timeval tv{30, 0};
            setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            out = {std::move(fd), {}};
            break;
        }
        out.err = Error{sysError("connect " + addr, errno)};
    }
    freeaddrinfo(res);
    return out;
}

}  // namespace

RespClient::RespClient(const std::string& addr, const std::string& password) : addr_(addr) {
    auto fd = connectTo(addr);
    EXPECT_TRUE(fd.ok()) << fd.err.msg;
    fd_ = std::move(fd.value);
    if (ok() && !password.empty()) {
        Reply r = call({"AUTH", password});
        EXPECT_FALSE(r.isError()) << r.str;
    }
}

Error RespClient::send(const std::vector<std::string>& args) {
    std::vector<std::string_view> words(args.begin(), args.end());
    if (Error e = writeAll(fd_.get(), encodeCommand(words))) {
        return Error{"write " + addr_ + ": " + e.msg};
    }
    return {};
}

// An error reply from the server is returned as it is. A lost connection or unreadable reply also
// fails the test and returns a made-up error reply.
Reply RespClient::call(const std::vector<std::string>& args) {
    Error err = send(args);
    if (!err) {
        auto r = readReply();
        if (r.ok()) return std::move(r.value);
        err = r.err;
    }
    ADD_FAILURE() << (args.empty() ? "" : args[0]) << ": " << err.msg;
    Reply lost;
    lost.type = Reply::Type::Error;
    lost.str = err.msg;
    return lost;
}

Error RespClient::fill() {
    // Drops consumed bytes so the buffer does not keep growing. Offsets into buf_ taken before
    // this call are no longer valid.
    if (pos_ > 0) {
        buf_.erase(0, pos_);
        pos_ = 0;
    }
    char tmp[65536];
    long n = readRetry(fd_.get(), tmp, sizeof tmp);
    if (n < 0) return Error{sysError("read " + addr_, errno)};
    if (n == 0) return Error{addr_ + " closed the connection"};
    buf_.append(tmp, static_cast<size_t>(n));
    return {};
}

Result<Reply> RespClient::readReply() {
    for (;;) {
        Reply r;
        auto used = parseReply(std::string_view(buf_).substr(pos_), r);
        if (!used.ok()) return {{}, used.err};
        // Zero means the reply is still incomplete; parsing starts over from pos_ with a new Reply
        // after more input.
        if (used.value > 0) {
            pos_ += used.value;
            return {std::move(r), {}};
        }
        if (Error e = fill()) return {{}, e};
    }
}

Error RespClient::readLine(std::string& line) {
    for (;;) {
        size_t lf = buf_.find('\n', pos_);
        if (lf != std::string::npos) {
            line.assign(buf_, pos_, lf - pos_);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            pos_ = lf + 1;
            return {};
        }
        if (Error e = fill()) return e;
    }
}

// Fills buf with exactly n bytes, buffered ones first. On an error, part of buf may already be
// written.
Error RespClient::read(char* buf, size_t n) {
    while (n > 0) {
        if (pos_ == buf_.size()) {
            if (Error e = fill()) return e;
        }
        size_t k = std::min(n, buf_.size() - pos_);
        std::memcpy(buf, buf_.data() + pos_, k);
        buf += k;
        n -= k;
        pos_ += k;
    }
    return {};
}

int64_t userKeys(RespClient& c) {
    int64_t n = 0;
    std::string cursor = "0";
    do {
        Reply r = c.call({"SCAN", cursor, "COUNT", "1000"});
        cursor = r.elements.at(0).str;
        for (const auto& k : r.elements.at(1).elements)
            n += parseOwnKeyName(k.str).kind == OwnKeyName::Kind::User;
    } while (cursor != "0");
    return n;
}
