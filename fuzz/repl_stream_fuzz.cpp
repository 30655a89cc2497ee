// Build and run: scripts/fuzz.sh [seconds] (all targets), or by hand as node_fuzz.cpp says.
// Run: build-fuzz/repl_stream_fuzz fuzz/corpus/repl_stream
// The input's first byte sets how many bytes each socket read yields; the rest is the stream.

#include "commands/command_rewrite.h"
#include "resp.h"
#include "source/replica.h"
#include "wire/netio.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The source link as a socket would deliver it: in reads of at most step bytes.
class ChunkedInput : public InputStream {
  public:
    ChunkedInput(std::string_view data, size_t step) : data_(data), step_(step) {}
    Result<size_t> readSome(char* buf, size_t n) override {
        size_t take = std::min({n, step_, data_.size()});
        std::copy_n(data_.data(), take, buf);
        data_.remove_prefix(take);
        return {take, {}};
    }

  private:
    std::string_view data_;
    size_t step_;
};

std::vector<std::vector<std::string>> readAll(std::string_view stream, size_t step,
                                              uint64_t& consumed) {
    ChunkedInput in(stream, step);
    BufferedReader reader(&in, "source");
    std::vector<std::vector<std::string>> commands;
    CommandArgs argv;
    while (!readCommand(reader, argv)) commands.push_back(argv.strings());
    consumed = reader.consumed();
    return commands;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    size_t step = data[0] % 16 == 0 ? 1 << 20 : data[0] % 16;
    std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
    uint64_t consumed = 0;
    auto commands = readAll(stream, step, consumed);
    if (consumed > stream.size()) __builtin_trap();
    // Every command read, written back in the form the source uses, reads back the same.
    std::string again;
    for (const auto& argv : commands) {
        std::vector<std::string_view> words(argv.begin(), argv.end());
        appendCommand(again, words);
    }
    uint64_t againConsumed = 0;
    if (readAll(again, 7, againConsumed) != commands) __builtin_trap();
    if (againConsumed != again.size()) __builtin_trap();
    // Fitted to older releases, a command becomes commands those releases run, or none.
    static const TargetCommands kTargets[] = {TargetCommands::fromRelease("redis", "7.0.15"),
                                              TargetCommands::fromRelease("redis", "7.4.1"),
                                              TargetCommands::fromRelease("valkey", "8.1.1")};
    for (const auto& argv : commands) {
        for (const TargetCommands& t : kTargets) {
            CommandRewrite r = rewriteForTarget(CommandArgs(argv), t, 1850000000000);
            if (r.kind == RewriteKind::Rewritten && r.commands.empty()) __builtin_trap();
            for (const CommandArgs& c : r.commands)
                if (c.empty() || !t.has(c[0])) __builtin_trap();
        }
    }
    return 0;
}
