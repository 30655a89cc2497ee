#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "wire/command_args.h"

// Commands encoded one after another in one buffer, with where each ends: what goes to a
// server at once, kept whole so it can go again, without a buffer per command.
class EncodedCommands {
  public:
    void add(std::string_view cmd) {
        if (count_ == 1) ends_.push_back(static_cast<uint32_t>(bytes_.size()));
        bytes_.append(cmd);
        if (++count_ > 1) ends_.push_back(static_cast<uint32_t>(bytes_.size()));
    }
    // A command given by its arguments, encoded straight into the buffer.
    void addArgs(const CommandArgs& args) {
        if (count_ == 1) ends_.push_back(static_cast<uint32_t>(bytes_.size()));
        appendEncodedArgs(bytes_, args);
        if (++count_ > 1) ends_.push_back(static_cast<uint32_t>(bytes_.size()));
    }
    void addAll(const EncodedCommands& other) {
        for (size_t i = 0; i < other.size(); ++i) add(other.at(i));
    }
    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    size_t bytes() const { return bytes_.size(); }
    std::string_view all() const { return bytes_; }
    std::string_view at(size_t i) const {
        if (count_ == 1) return bytes_;
        const uint32_t from = i == 0 ? 0 : ends_[i - 1];
        return std::string_view(bytes_).substr(from, ends_[i] - from);
    }
    void clear() {
        bytes_.clear();
        ends_.clear();
        count_ = 0;
    }

  private:
    std::string bytes_;
    std::vector<uint32_t> ends_;  // filled once there is more than one command
    size_t count_ = 0;
};

// The name of an encoded command ("*2\r\n$4\r\nINCR\r\n…" is INCR), for the log; empty for
// bytes that are not one.
inline std::string_view commandName(std::string_view encoded) {
    size_t line = encoded.find("\r\n");
    if (line == std::string_view::npos) return {};
    size_t len = encoded.find("\r\n", line + 2);
    if (len == std::string_view::npos || encoded[line + 2] != '$') return {};
    size_t n = 0;
    for (size_t i = line + 3; i < len; ++i) {
        if (encoded[i] < '0' || encoded[i] > '9') return {};
        n = n * 10 + static_cast<size_t>(encoded[i] - '0');
    }
    if (len + 2 + n > encoded.size()) return {};
    return encoded.substr(len + 2, n);
}
