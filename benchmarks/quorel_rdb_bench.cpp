#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "crc64.h"
#include "rdb.h"

namespace {

// Serves a snapshot without copying it per iteration.
class ViewSource : public ByteSource {
  public:
    explicit ViewSource(std::string_view data) : data_(data) {}
    Error read(char* buf, size_t n) override {
        if (data_.size() < n) return Error{"unexpected end of input"};
        std::memcpy(buf, data_.data(), n);
        data_.remove_prefix(n);
        return {};
    }

  private:
    std::string_view data_;
};

void putLen(std::string& s, size_t v) {
    if (v < 64) {
        s.push_back(static_cast<char>(v));
    } else if (v < 16384) {
        s.push_back(static_cast<char>(0x40 | (v >> 8)));
        s.push_back(static_cast<char>(v & 0xFF));
    } else {
        s.push_back('\x80');
        for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>(v >> (8 * i)));
    }
}

void putStr(std::string& s, std::string_view v) {
    putLen(s, v.size());
    s.append(v);
}

std::string finish(std::string s) {
    s.push_back('\xFF');
    uint64_t sum = crc64(0, s);
    for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>(sum >> (8 * i)));
    return s;
}

// n string keys of about 20 bytes each, like a cache shard.
std::string smallKeys(int n) {
    std::string s = "REDIS0010\xFE";
    s.push_back(0);
    for (int i = 0; i < n; ++i) {
        s.push_back(0);
        putStr(s, "key:" + std::to_string(i));
        putStr(s, "value:" + std::to_string(i) + ":padding");
    }
    return finish(std::move(s));
}

// One large value: the parser's memory follows the value, not the snapshot.
std::string oneLargeValue(size_t bytes) {
    std::string s = "REDIS0010\xFE";
    s.push_back(0);
    s.push_back(0);
    putStr(s, "big");
    putStr(s, std::string(bytes, 'x'));
    return finish(std::move(s));
}

// A snapshot made up on the fly, never held whole: n keys with valueBytes-byte values.
class GeneratedSource : public ByteSource {
  public:
    GeneratedSource(uint64_t keys, size_t valueBytes) : left_(keys), value_(valueBytes, 'v') {
        buf_ = "REDIS0010\xFE";
        buf_.push_back(0);
    }
    Error read(char* out, size_t n) override {
        while (n > 0) {
            if (pos_ == buf_.size() && !refill()) return Error{"unexpected end of input"};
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
        crc_ = crc64(crc_, buf_);
        total_ += buf_.size();
        buf_.clear();
        pos_ = 0;
        if (left_ == 0) {
            crc_ = crc64(crc_, "\xFF");
            buf_.push_back('\xFF');
            for (int i = 0; i < 8; ++i) buf_.push_back(static_cast<char>(crc_ >> (8 * i)));
            total_ += buf_.size();
            done_ = true;
            return true;
        }
        --left_;
        buf_.push_back(0);
        putStr(buf_, "key:" + std::to_string(left_));
        putStr(buf_, value_);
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

long maxRssKb() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

// Registered first so the process peak it reports is its own: a 2 GiB snapshot of 1 KiB values.
void BM_QuorelRdbStream2GiB(benchmark::State& state) {
    for (auto _ : state) {
        GeneratedSource src(2 * 1024 * 1024, 1024);
        RdbParser p(src);
        Error e = p.parse([](RdbEntry&& entry) {
            benchmark::DoNotOptimize(entry.payload.data());
            return Error{};
        });
        if (e) state.SkipWithError(e.msg.c_str());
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
    static const std::string snap = smallKeys(static_cast<int>(state.range(0)));
    runParse(state, snap);
}
BENCHMARK(BM_QuorelRdbSmallKeys)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_QuorelRdbLargeValue(benchmark::State& state) {
    static const std::string snap = oneLargeValue(static_cast<size_t>(state.range(0)));
    runParse(state, snap);
}
BENCHMARK(BM_QuorelRdbLargeValue)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

void BM_QuorelCrc64(benchmark::State& state) {
    std::string data(static_cast<size_t>(state.range(0)), 'c');
    for (auto _ : state) benchmark::DoNotOptimize(crc64(0, data));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_QuorelCrc64)->Arg(1 << 20);

}  // namespace
