#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "resp.h"

// One command's arguments in two allocations, their bytes back to back and where each ends, so
// that a command of millions of short arguments costs about its size on the wire instead of a
// heap string per argument.
class CommandArgs {
  public:
    // All arguments together stay below this, so that an end fits in 32 bits.
    static constexpr uint64_t kMaxBytes = (uint64_t{1} << 32) - 1;

    CommandArgs() = default;
    CommandArgs(std::initializer_list<std::string_view> args);
    explicit CommandArgs(const std::vector<std::string>& args);

    size_t size() const { return ends_.size(); }
    bool empty() const { return ends_.empty(); }
    // The bytes of all arguments, without any framing.
    size_t bytes() const { return bytes_.size(); }
    std::string_view operator[](size_t i) const {
        const size_t begin = i == 0 ? 0 : ends_[i - 1];
        return std::string_view(bytes_).substr(begin, ends_[i] - begin);
    }

    // Empties the command; a very large one gives its memory back.
    void clear();
    // The caller keeps bytes() + arg.size() within kMaxBytes.
    void push_back(std::string_view arg);
    // Room for count arguments in all, at most, without growing again.
    void reserveArgs(size_t count) { ends_.reserve(count); }
    size_t argCapacity() const { return ends_.capacity(); }
    // Starts an empty argument at the end and lengthens it: n more bytes for the caller to
    // fill, within kMaxBytes in all.
    void startArg() { ends_.push_back(static_cast<uint32_t>(bytes_.size())); }
    char* growLast(size_t n);
    // Keeps the arguments whose entry in keep is true, in their order.
    void keepOnly(const std::vector<bool>& keep);
    // Argument i becomes value.
    void replace(size_t i, std::string_view value);

    std::vector<std::string> strings() const;
    bool operator==(const CommandArgs& o) const { return ends_ == o.ends_ && bytes_ == o.bytes_; }

  private:
    std::string bytes_;
    std::vector<uint32_t> ends_;
};

// The command in the form servers read (framed as resp.h frames commands), and how long that is.
void appendEncodedArgs(std::string& out, const CommandArgs& args);
size_t encodedSize(const CommandArgs& args);
