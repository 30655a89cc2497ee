/*
 * Opens TCP connections and reads byte streams, directly or by way of a ring file on disk.
 * BufferedReader takes lines and exact counts from whichever InputStream it was given, a
 * SocketInput or a SpillInput placed over one. In a SpillInput a thread of its own moves bytes
 * from the socket to the file while readSome() takes them out, the two meeting only in counters
 * guarded by one mutex. The socket has to outlive the SpillInput, whose destructor still uses it.
 */
#include "wire/netio.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "host_port.h"

namespace {

void setOpt(int fd, int level, int name, int value) {
    // Tuning only: a refused option leaves a working socket.
    (void)setsockopt(fd, level, name, &value, sizeof value);
}

// The socket starts non-blocking because a blocking connect() could not be held to timeoutMs;
// poll() does the waiting instead.
Result<Fd> connectOne(const addrinfo* ai, const std::string& addr, int timeoutMs) {
    Fd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
    if (!fd.valid()) return {{}, Error{sysError("socket for " + addr, errno), ErrorKind::Io}};
    int rc = ::connect(fd.get(), ai->ai_addr, ai->ai_addrlen);
    if (rc < 0 && errno != EINPROGRESS)
        return {{}, Error{sysError("connect " + addr, errno), ErrorKind::Io}};
    if (rc < 0) {
        pollfd p{fd.get(), POLLOUT, 0};
        int n;
        do {
            n = ::poll(&p, 1, timeoutMs);
        } while (n < 0 && errno == EINTR);
        if (n == 0) return {{}, Error{"connect " + addr + ": timed out", ErrorKind::Timeout}};
        if (n < 0) return {{}, Error{sysError("connect " + addr, errno), ErrorKind::Io}};
        // poll() also returns when the attempt has failed, so only SO_ERROR tells whether the
        // connection was made.
        int soerr = 0;
        socklen_t len = sizeof soerr;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &len) < 0) soerr = errno;
        if (soerr != 0) return {{}, Error{sysError("connect " + addr, soerr), ErrorKind::Io}};
    }
    // Back to blocking, as the callers expect: their reads and writes wait for the peer instead of
    // failing with EAGAIN.
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) < 0) {
        return {{}, Error{sysError("fcntl " + addr, errno), ErrorKind::Io}};
    }
    setOpt(fd.get(), IPPROTO_TCP, TCP_NODELAY, 1);
    setOpt(fd.get(), SOL_SOCKET, SO_KEEPALIVE, 1);
    // Probes begin after 300 seconds of silence.
    setOpt(fd.get(), IPPROTO_TCP, TCP_KEEPIDLE, 300);
    return {std::move(fd), {}};
}

}  // namespace

Result<Fd> connectTcp(const std::string& addr, int timeoutMs) {
    auto hp = splitHostPort(addr);
    if (!hp.ok()) return {{}, hp.err};
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc =
        ::getaddrinfo(hp.value.host.c_str(), std::to_string(hp.value.port).c_str(), &hints, &res);
    if (rc != 0) return {{}, Error{"resolve " + addr + ": " + gai_strerror(rc), ErrorKind::Io}};
    // Addresses are tried in the resolver's order until one connects. If none does, the caller
    // gets the error of the last one tried.
    Result<Fd> last{{}, Error{"resolve " + addr + ": no address", ErrorKind::Io}};
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        last = connectOne(ai, addr, timeoutMs);
        if (last.ok()) break;
    }
    ::freeaddrinfo(res);
    return last;
}

Result<size_t> SocketInput::readSome(char* buf, size_t n) {
    auto r = stream_.readSome(buf, n);
    if (r.ok()) return r;
    return {0, r.err.within("read " + name_)};
}

BufferedReader::BufferedReader(InputStream* in, std::string name)
    : in_(in), name_(std::move(name)), buf_(256 * 1024) {}

// Adds at least one byte or returns an error. It may move or reallocate the buffer, so pointers
// into buf_ do not survive it.
Error BufferedReader::fill() {
    if (pos_ == end_) pos_ = end_ = 0;
    if (end_ == buf_.size()) {
        // Only a line longer than the buffer gets here; make room for it.
        if (pos_ > 0) {
            std::move(buf_.begin() + static_cast<long>(pos_),
                      buf_.begin() + static_cast<long>(end_), buf_.begin());
            end_ -= pos_;
            pos_ = 0;
        } else {
            buf_.resize(buf_.size() * 2);
        }
    }
    auto r = in_->readSome(buf_.data() + end_, buf_.size() - end_);
    if (!r.ok()) return r.err;
    // The end of the stream is an error here, so callers waiting for more bytes cannot loop on an
    // empty read.
    if (r.value == 0) return Error{name_ + " closed the connection", ErrorKind::Closed};
    end_ += r.value;
    return {};
}

// Buffered bytes go first, which keeps the order; only with the buffer empty may a large rest be
// read straight into dst. After an error dst may be partly filled, and consumed() counts those
// bytes.
Error BufferedReader::readExact(char* dst, size_t n) {
    while (n > 0) {
        if (pos_ == end_) {
            // Large reads skip the buffer.
            if (n >= buf_.size()) {
                auto r = in_->readSome(dst, n);
                if (!r.ok()) return r.err;
                if (r.value == 0) return Error{name_ + " closed the connection", ErrorKind::Closed};
                dst += r.value;
                n -= r.value;
                consumed_ += r.value;
                continue;
            }
            if (auto err = fill()) return err;
        }
        size_t take = std::min(n, end_ - pos_);
        std::memcpy(dst, buf_.data() + pos_, take);
        pos_ += take;
        consumed_ += take;
        dst += take;
        n -= take;
    }
    return {};
}

// scanned is how much of the unread part is known to hold no newline, so a line arriving in pieces
// is not searched from its start each time. It is relative to pos_ and stays right when fill()
// moves the data, while start has to be taken again.
Error BufferedReader::readLine(std::string& line, size_t max) {
    size_t scanned = 0;
    for (;;) {
        const char* start = buf_.data() + pos_;
        const void* nl = std::memchr(start + scanned, '\n', end_ - pos_ - scanned);
        if (nl) {
            size_t len = static_cast<size_t>(static_cast<const char*>(nl) - start);
            line.assign(start, len);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            pos_ += len + 1;
            consumed_ += len + 1;
            return {};
        }
        scanned = end_ - pos_;
        if (scanned > max)
            return Error{name_ + " sent a line longer than " + std::to_string(max),
                         ErrorKind::Protocol};
        if (auto err = fill()) return err;
    }
}

// The byte is not counted in consumed() until a later read takes it.
Result<char> BufferedReader::peek() {
    if (pos_ == end_) {
        if (auto err = fill()) return {0, err};
    }
    return {buf_[pos_], {}};
}

SpillInput::SpillInput(Fd file, uint64_t size, SocketInput& upstream)
    : file_(std::move(file)), size_(size), upstream_(upstream) {
    // Started last, since pump() uses the other members at once.
    thread_ = std::thread([this] { pump(); });
}

Result<std::unique_ptr<SpillInput>> SpillInput::open(const std::string& path, uint64_t size,
                                                     SocketInput& upstream) {
    // Made new, never through a link: whatever is at the path would be filled with the stream.
    auto fd = openNoFollow(path, O_RDWR | O_CREAT | O_EXCL, 0600, "spill file");
    if (!fd.ok()) return {nullptr, fd.err};
    // The descriptor is all we need; unlinking now leaves nothing behind however we end.
    if (::unlink(path.c_str()) < 0) return {nullptr, Error{sysError("unlink " + path, errno)}};
    // The ring holds at least 1 MiB, however little was asked for.
    if (size < 1024 * 1024) size = 1024 * 1024;
    return {std::unique_ptr<SpillInput>(new SpillInput(std::move(fd.value), size, upstream)), {}};
}

// The thread may be blocked in two places: waiting for room, which stopping_ and the notification
// end, or reading the socket, which shutdownRead() ends. It must be joined before the file and the
// mutex go away.
SpillInput::~SpillInput() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    changed_.notify_all();
    upstream_.shutdownRead();
    if (thread_.joinable()) thread_.join();
}

// written_ and read_ count bytes since the start and never wrap to the ring's size; their
// difference is what waits in the file, and each modulo size_ is a place in it. Only this thread
// changes written_, so it may read it without the lock.
void SpillInput::pump() {
    std::vector<char> chunk(256 * 1024);
    for (;;) {
        uint64_t room;
        {
            std::unique_lock lock(mu_);
            changed_.wait(lock, [&] { return stopping_ || written_ - read_ < size_; });
            if (stopping_) return;
            // The reader can only add to this room while the lock is free, so the bytes read next
            // cannot overwrite unread ones.
            room = size_ - (written_ - read_);
        }
        auto r = upstream_.readSome(chunk.data(), std::min<uint64_t>(room, chunk.size()));
        Error err = r.err;
        size_t n = r.ok() ? r.value : 0;
        for (size_t done = 0; !err && done < n;) {
            // A chunk that crosses the end of the ring is written in two pieces: with size_
            // 1048576 and written_ 1048000, 1000 bytes go as 576 at 1048000 and 424 at 0.
            uint64_t at = (written_ + done) % size_;
            size_t piece = static_cast<size_t>(std::min<uint64_t>(n - done, size_ - at));
            ssize_t w = ::pwrite(file_.get(), chunk.data() + done, piece, static_cast<off_t>(at));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0)
                err = Error{sysError("write spill file", w < 0 ? errno : ENOSPC)};
            else
                done += static_cast<size_t>(w);
        }
        std::lock_guard lock(mu_);
        // An empty upstreamErr_ with ended_ set means the stream ended normally. What is already
        // in the file can still be read either way.
        if (err || n == 0) {
            ended_ = true;
            upstreamErr_ = err;
            changed_.notify_all();
            return;
        }
        // Counted only once the whole chunk is in the file, so the reader never sees a range not
        // yet written.
        written_ += n;
        changed_.notify_all();
    }
}

// For one reader at a time: two would start from the same read_ and get the same bytes.
Result<size_t> SpillInput::readSome(char* buf, size_t n) {
    uint64_t at;
    size_t take;
    {
        std::unique_lock lock(mu_);
        changed_.wait(lock, [&] { return written_ > read_ || ended_; });
        // The end, or the upstream's error, is reported only after everything spilled before it
        // has been read.
        if (written_ == read_) return {0, upstreamErr_};
        at = read_ % size_;
        take = static_cast<size_t>(std::min<uint64_t>({n, written_ - read_, size_ - at}));
    }
    for (;;) {
        ssize_t r = ::pread(file_.get(), buf, take, static_cast<off_t>(at));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return {0, Error{sysError("read spill file", r < 0 ? errno : EIO)}};
        // The read may be short; only what came back is counted below.
        take = static_cast<size_t>(r);
        break;
    }
    std::lock_guard lock(mu_);
    // Moved on only after the copy: until then pump() takes these bytes as unread and leaves their
    // place in the ring alone.
    read_ += take;
    changed_.notify_all();
    return {take, {}};
}
