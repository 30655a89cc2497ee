/*
 * Expands LZF blocks, which are a sequence of literal runs and references back into earlier
 * output. lzfDecompress() works on a whole block in memory; lzfDecompressStream() reads the same
 * format through LzfInput, which refills a chunk from pull, and LzfOutput, which keeps the last
 * kLzfWindow bytes for references while handing pieces to emit. For each item the stream loop
 * reserves output room, makes the item's bytes available, writes the output and goes on. Both
 * require the output to come to exactly the declared length.
 */
#include "snapshot/lzf.h"

#include <algorithm>
#include <cstring>
#include <vector>

Result<std::string> lzfDecompress(std::string_view in, size_t outLen) {
    // Tested before the string is allocated, so a corrupt length cannot ask for memory out of
    // proportion to the input.
    if (outLen > lzfMaxExpansion(in.size()))
        return {{},
                Error{"lzf: declared length " + std::to_string(outLen) + " exceeds what " +
                      std::to_string(in.size()) + " compressed bytes can hold"}};
    std::string out(outLen, '\0');
    const auto* ip = reinterpret_cast<const unsigned char*>(in.data());
    const auto* end = ip + in.size();
    char* base = out.data();
    size_t op = 0;
    while (ip < end) {
        unsigned c = *ip++;
        // A control byte below 0x20 announces c + 1 literal bytes, so a run has 1 to 32.
        if (c < 0x20) {
            size_t run = c + 1;
            if (static_cast<size_t>(end - ip) < run)
                return {{}, Error{"lzf: truncated literal run"}};
            if (outLen - op < run) return {{}, Error{"lzf: output overflow"}};
            std::memcpy(base + op, ip, run);
            ip += run;
            op += run;
            continue;
        }
        // The top three bits hold the length less 2. The value 7 means another byte is added to
        // it, and that byte comes before the low byte of the distance. Lengths thus run from 3 to
        // 8, or from 9 to 7 + 255 + 2 = 264.
        size_t len = c >> 5;
        if (len == 7) {
            if (ip >= end) return {{}, Error{"lzf: truncated back reference"}};
            len += *ip++;
        }
        if (ip >= end) return {{}, Error{"lzf: truncated back reference"}};
        // Thirteen bits plus one give distances from 1 to 8192. Bytes 20 00 mean length 3 at
        // distance 1: the last output byte repeated three times.
        size_t dist = ((c & 0x1F) << 8) + *ip++ + 1;
        len += 2;
        if (dist > op) return {{}, Error{"lzf: back reference before the start"}};
        // op never exceeds outLen, so the subtraction cannot wrap.
        if (outLen - op < len) return {{}, Error{"lzf: output overflow"}};
        // Byte by byte: the source may overlap what is being written.
        const char* from = base + op - dist;
        for (size_t i = 0; i < len; ++i) base[op + i] = from[i];
        op += len;
    }
    if (op != outLen)
        return {{},
                Error{"lzf: expanded to " + std::to_string(op) + " bytes, expected " +
                      std::to_string(outLen)}};
    return {std::move(out), {}};
}

namespace {

// The compressed side of a streaming decode: a buffer refilled from pull as items need bytes.
class LzfInput {
  public:
    LzfInput(uint64_t total, size_t chunk, const LzfPull& pull)
        : left_(total), buf_(std::min<uint64_t>(total, chunk)), pull_(pull) {}

    bool done() const { return pos_ == end_ && left_ == 0; }
    // Makes k bytes available at data(); fails when the block ends first.
    Error need(size_t k, const char* what) {
        // Callers ask for at most 33 bytes. The buffer holds either the whole block or a chunk of
        // at least kLzfMinPiece, so k bytes fit once the unread rest has been moved to the front.
        // That move makes pointers from an earlier data() call stale.
        if (end_ - pos_ >= k) return {};
        if (end_ - pos_ + left_ < k) return Error{std::string("lzf: truncated ") + what};
        std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
        size_t n = static_cast<size_t>(std::min<uint64_t>(buf_.size() - end_, left_));
        if (Error e = pull_(buf_.data() + end_, n)) return e;
        end_ += n;
        left_ -= n;
        return {};
    }
    const unsigned char* data() const {
        return reinterpret_cast<const unsigned char*>(buf_.data()) + pos_;
    }
    void consume(size_t k) { pos_ += k; }

  private:
    uint64_t left_;
    std::vector<char> buf_;
    size_t pos_ = 0, end_ = 0;
    const LzfPull& pull_;
};

// The output side: a window of recent output in front of the bytes not yet emitted.
class LzfOutput {
  public:
    // A block shorter than the window and a piece never needs more room than its own size.
    LzfOutput(uint64_t total, size_t piece, const LzfEmit& emit)
        : left_(total),
          piece_(piece),
          buf_(static_cast<size_t>(std::min<uint64_t>(total, kLzfWindow + piece))),
          emit_(emit) {}

    uint64_t produced() const { return produced_; }
    // Makes room for one item of up to 264 bytes without a piece outgrowing piece_.
    Error reserve() {
        // With a piece size of 512, this flushes once more than 248 bytes are waiting. The last
        // 8192 bytes then move to the front, where later references can still reach them, and a
        // full piece fits behind them.
        if (op_ - flushed_ + 264 <= piece_) return {};
        if (Error e = flush()) return e;
        size_t keep = std::min(op_, kLzfWindow);
        std::memmove(buf_.data(), buf_.data() + op_ - keep, keep);
        op_ = flushed_ = keep;
        return {};
    }
    Error literal(const unsigned char* p, size_t n) {
        // Besides enforcing the declared length, this keeps the write inside buf_ when the buffer
        // was sized to a short block.
        if (left_ < n) return Error{"lzf: output overflow"};
        std::memcpy(buf_.data() + op_, p, n);
        advance(n);
        return {};
    }
    Error copy(size_t dist, size_t n) {
        // The test uses produced_, not op_, because op_ moves back whenever the window slides. A
        // distance is at most kLzfWindow, so whatever passes is still in the buffer.
        if (dist > produced_) return Error{"lzf: back reference before the start"};
        if (left_ < n) return Error{"lzf: output overflow"};
        // Byte by byte: the source may overlap what is being written.
        char* to = buf_.data() + op_;
        const char* from = to - dist;
        for (size_t i = 0; i < n; ++i) to[i] = from[i];
        advance(n);
        return {};
    }
    // Emitted bytes stay in buf_ for back references. The view given to emit is good only during
    // the call, since reserve() may shift the buffer straight after.
    Error flush() {
        if (op_ == flushed_) return {};
        Error e = emit_(std::string_view(buf_.data() + flushed_, op_ - flushed_));
        flushed_ = op_;
        return e;
    }

  private:
    void advance(size_t n) {
        op_ += n;
        produced_ += n;
        left_ -= n;
    }

    uint64_t left_;
    uint64_t produced_ = 0;
    size_t piece_;
    std::vector<char> buf_;
    // Bytes before flushed_ have been emitted and serve as window; those from flushed_ to op_ are
    // waiting.
    size_t op_ = 0, flushed_ = 0;
    const LzfEmit& emit_;
};

}  // namespace

Error lzfDecompressStream(uint64_t inLen, uint64_t outLen, size_t pieceSize, const LzfPull& pull,
                          const LzfEmit& emit) {
    if (pieceSize < kLzfMinPiece) return Error{"lzf: piece size below the minimum"};
    if (outLen > lzfMaxExpansion64(inLen))
        return Error{"lzf: declared length " + std::to_string(outLen) + " exceeds what " +
                     std::to_string(inLen) + " compressed bytes can hold"};
    LzfInput in(inLen, pieceSize, pull);
    LzfOutput out(outLen, pieceSize, emit);
    while (!in.done()) {
        if (Error e = out.reserve()) return e;
        if (Error e = in.need(1, "literal run")) return e;
        unsigned c = in.data()[0];
        if (c < 0x20) {
            // The control byte and its run are requested together and consumed only after the
            // copy, so the run is contiguous at data() + 1.
            if (Error e = in.need(1 + c + 1, "literal run")) return e;
            if (Error e = out.literal(in.data() + 1, c + 1)) return e;
            in.consume(1 + c + 1);
            continue;
        }
        size_t head = (c >> 5) == 7 ? 3 : 2;
        if (Error e = in.need(head, "back reference")) return e;
        const unsigned char* p = in.data();
        size_t len = (c >> 5) + (head == 3 ? p[1] : 0) + 2;
        // The low byte of the distance is the item's last byte, after the extra length byte if
        // there is one.
        size_t dist = ((c & 0x1F) << 8) + p[head - 1] + 1;
        in.consume(head);
        if (Error e = out.copy(dist, len)) return e;
    }
    // The rest is emitted before the total is checked, so emit may have received output of a block
    // that then fails. Only the returned Error says whether the pieces form a whole value.
    if (Error e = out.flush()) return e;
    if (out.produced() != outLen)
        return Error{"lzf: expanded to " + std::to_string(out.produced()) + " bytes, expected " +
                     std::to_string(outLen)};
    return {};
}
