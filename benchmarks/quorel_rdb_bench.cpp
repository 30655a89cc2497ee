/*
 * Times the snapshot parser over inputs made here, and the checksum routine alone. A parsing pass
 * wraps a snapshot in a fresh source, gives that to a new RdbParser, and has the entry callback
 * touch the payload so the work is not optimised away. Snapshots held in memory are built once, in
 * function-local statics ahead of the timed loop, while GeneratedSource makes its bytes inside it.
 * The value rows read one snapshot with and without a handler that decodes into CountingSink.
 */
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "snapshot/crc64.h"
#include "snapshot/rdb.h"
#include "snapshot/value_sink.h"
#include "support/rdb_builder.h"

namespace {

// n string keys of about 20 bytes each, like a cache shard.
std::string smallKeys(int n) {
    Rdb s;
    s.header(10).u8(0xFE).len(0);
    for (int i = 0; i < n; ++i)
        s.u8(0).str("key:" + std::to_string(i)).str("value:" + std::to_string(i) + ":padding");
    return s.finish();
}

// One large value: the parser's memory follows the value, not the snapshot.
std::string oneLargeValue(size_t bytes) {
    return Rdb{}.header(10).u8(0xFE).len(0).u8(0).str("big").str(std::string(bytes, 'x')).finish();
}

// A snapshot made up on the fly, never held whole: n keys with valueBytes-byte values.
class GeneratedSource : public ByteSource {
  public:
    GeneratedSource(uint64_t keys, size_t valueBytes) : left_(keys), value_(valueBytes, 'v') {
        buf_ = "REDIS0010\xFE";
        // Pushed on its own because assigning from a literal stops at the first NUL.
        buf_.push_back(0);
    }
    Error read(char* out, size_t n) override {
        while (n > 0) {
            if (pos_ == buf_.size() && !refill()) return Error{"unexpected end of input"};
            // One read may cross buffers. The first buffer holds 11 bytes, so after a read of 9, a
            // read of 3 takes the last 2, refills, and takes 1 from the first key's record.
            size_t k = std::min(n, buf_.size() - pos_);
            std::memcpy(out, buf_.data() + pos_, k);
            out += k;
            n -= k;
            pos_ += k;
        }
        return {};
    }
    uint64_t total() const { return total_; }

  private:
    bool refill() {
        if (done_) return false;
        // The buffer just handed out joins the checksum and the total before it is cleared, as its
        // bytes are gone afterwards.
        crc_ = crc64(crc_, buf_);
        total_ += buf_.size();
        buf_.clear();
        pos_ = 0;
        if (left_ == 0) {
            // No later refill gets past the done_ check, so the end byte is folded in here and the
            // total raised by these last 9 bytes. The checksum follows low byte first and is not
            // part of its own input.
            crc_ = crc64(crc_, "\xFF");
            buf_.push_back('\xFF');
            for (int i = 0; i < 8; ++i) buf_.push_back(static_cast<char>(crc_ >> (8 * i)));
            total_ += buf_.size();
            done_ = true;
            return true;
        }
        --left_;
        Rdb next;  // reuses buf_'s storage: no allocation per key
        next.b.swap(buf_);
        next.u8(0).str("key:" + std::to_string(left_)).str(value_);
        buf_.swap(next.b);
        return true;
    }

    uint64_t left_;
    std::string value_;
    std::string buf_;
    size_t pos_ = 0;
    uint64_t crc_ = 0;
    uint64_t total_ = 0;
    bool done_ = false;
};

// A high-water mark, in KiB on Linux: it never falls, so whatever ran earlier in the process
// counts too.
long maxRssKb() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

// Registered first so the process peak it reports is its own: a 2 GiB snapshot of 1 KiB values.
void BM_QuorelRdbStream2GiB(benchmark::State& state) {
    for (auto _ : state) {
        // 2,097,152 keys of 1,024 bytes make 2 GiB of values. Generating and checksumming them is
        // timed too, so the rate covers the source as well as the parser.
        GeneratedSource src(2 * 1024 * 1024, 1024);
        RdbParser p(src);
        Error e = p.parse([](RdbEntry&& entry) {
            benchmark::DoNotOptimize(entry.payload.data());
            return Error{};
        });
        if (e) state.SkipWithError(e.msg.c_str());
        // Holds this pass's bytes alone, which is the whole sum only because the benchmark is
        // registered with one iteration.
        state.SetBytesProcessed(static_cast<int64_t>(src.total()));
    }
    state.counters["peak_rss_MB"] = static_cast<double>(maxRssKb()) / 1024;
}
BENCHMARK(BM_QuorelRdbStream2GiB)->Iterations(1)->Unit(benchmark::kMillisecond);

void runParse(benchmark::State& state, const std::string& snap) {
    uint64_t keys = 0;
    for (auto _ : state) {
        ViewSource src(snap);
        RdbParser p(src);
        Error e = p.parse([&](RdbEntry&& entry) {
            benchmark::DoNotOptimize(entry.payload.data());
            ++keys;
            return Error{};
        });
        if (e) state.SkipWithError(e.msg.c_str());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * snap.size()));
    state.counters["keys/s"] =
        benchmark::Counter(static_cast<double>(keys), benchmark::Counter::kIsRate);
}

void BM_QuorelRdbSmallKeys(benchmark::State& state) {
    // Kept across calls, since the library may call this function several times to settle the
    // iteration count. The first call's argument fixes the contents, so this fits a single
    // registered Arg.
    static const std::string snap = smallKeys(static_cast<int>(state.range(0)));
    runParse(state, snap);
}
BENCHMARK(BM_QuorelRdbSmallKeys)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_QuorelRdbLargeValue(benchmark::State& state) {
    static const std::string snap = oneLargeValue(static_cast<size_t>(state.range(0)));
    runParse(state, snap);
}
BENCHMARK(BM_QuorelRdbLargeValue)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

// Counts what a decode delivers, holding none of it.
struct CountingSink : ValueSink {
    uint64_t elements = 0, bytes = 0;
    Error begin(ValueKind, uint8_t) override { return {}; }
    Error stringPiece(const Piece& p) override {
        bytes += p.bytes.size();
        // The bool adds 1 for a string's last piece and 0 before it, so a value in three pieces
        // counts as one element.
        elements += p.last();
        return {};
    }
    Error listElement(const Piece& p) override { return stringPiece(p); }
    Error hashField(std::string_view f, std::string_view v, int64_t) override {
        bytes += f.size() + v.size();
        ++elements;
        return {};
    }
};

// What the capture/decode rows read: a snapshot and how many elements its values hold.
struct Workload {
    std::string snap;
    uint64_t elements = 0;
};

// Many small hashes in their listpack form, like a shard of user records.
Workload listpackHashes(int keys, int fields) {
    Workload w;
    Rdb s;
    s.header(11).u8(0xFE).len(0);
    for (int k = 0; k < keys; ++k) {
        Listpack lp;
        for (int f = 0; f < fields; ++f)
            lp.item("field:" + std::to_string(f)).item("value-" + std::to_string(k * f) + "-xyz");
        s.u8(16).str("h:" + std::to_string(k)).str(lp.build());
    }
    // Widened before multiplying, so int does not bound the product; 20000 keys of 64 fields give
    // 1,280,000.
    w.elements = uint64_t(keys) * fields;
    w.snap = s.finish();
    return w;
}

// One long list: packed nodes of small elements between plain nodes of 16 KiB elements.
Workload mixedList(int nodePairs) {
    Workload w;
    Rdb s;
    // Each turn below writes two nodes, a packed one after a 2 and a plain one after a 1, so the
    // count put here must stay 2 * nodePairs.
    s.header(12).u8(0xFE).len(0).u8(18).str("biglist").len(2 * nodePairs);
    std::string large(16 << 10, 'L');
    for (int n = 0; n < nodePairs; ++n) {
        Listpack lp;
        for (int i = 0; i < 128; ++i)
            lp.item("element-" + std::to_string(n * 128 + i) + "-padding");
        s.len(2).str(lp.build()).len(1).str(large);
    }
    w.elements = uint64_t(nodePairs) * 129;
    w.snap = s.finish();
    return w;
}

// One compressed string of the given expanded size.
Workload compressedString(size_t bytes) {
    std::string text;
    // The loop may overshoot by part of a line, which resize cuts off. The numbers repeat every
    // 1000 lines, which leaves the text compressible.
    for (int i = 0; text.size() < bytes; ++i)
        text += "log line " + std::to_string(i % 1000) + " ok; ";
    text.resize(bytes);
    return {Rdb{}.header(12).u8(0xFE).len(0).u8(0).str("blob").strLzf(text).finish(), 1};
}

const Workload& workload(int which) {
    // All three are built together on the first call, whichever is asked for. The registrations
    // below pass 0, 1 or 2 and rely on this order.
    static const Workload w[] = {listpackHashes(20000, 64), mixedList(1000),
                                 compressedString(64 << 20)};
    return w[which];
}

// Today's path (each value captured whole for RESTORE) against decoding every value's
// elements through the large-value hand-over, over the same snapshot.
void BM_QuorelRdbValues(benchmark::State& state, int which, bool decode) {
    const Workload& w = workload(which);
    uint64_t valueBytes = 0;
    for (auto _ : state) {
        ViewSource src(w.snap);
        RdbParser p(src);
        CountingSink sink;
        // Without the handler nothing reaches the sink, and valueBytes stays 0.
        if (decode)
            p.setLargeValueHandler(
                0, [&](const RdbEntryHeader&, LargeValue& v) { return v.decode(sink); });
        Error e = p.parse([&](RdbEntry&& entry) {
            benchmark::DoNotOptimize(entry.payload.data());
            return Error{};
        });
        if (e) state.SkipWithError(e.msg.c_str());
        valueBytes += sink.bytes;
    }
    // Both rows count snapshot bytes, so capture and decode compare directly.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * w.snap.size()));
    state.counters["elements/s"] = benchmark::Counter(
        static_cast<double>(state.iterations() * w.elements), benchmark::Counter::kIsRate);
    if (decode)
        state.counters["decoded_bytes/s"] =
            benchmark::Counter(static_cast<double>(valueBytes), benchmark::Counter::kIsRate,
                               benchmark::Counter::kIs1024);
}
BENCHMARK_CAPTURE(BM_QuorelRdbValues, listpack_hash_capture, 0, false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_QuorelRdbValues, listpack_hash_decode, 0, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_QuorelRdbValues, plain_packed_list_capture, 1, false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_QuorelRdbValues, plain_packed_list_decode, 1, true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_QuorelRdbValues, lzf_string_capture, 2, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_QuorelRdbValues, lzf_string_decode, 2, true)->Unit(benchmark::kMillisecond);

void BM_QuorelCrc64(benchmark::State& state) {
    std::string data(static_cast<size_t>(state.range(0)), 'c');
    // Passing the result on keeps the otherwise unused checksum from being dropped.
    for (auto _ : state) benchmark::DoNotOptimize(crc64(0, data));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_QuorelCrc64)->Arg(1 << 20);

}  // namespace
