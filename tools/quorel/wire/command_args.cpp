/*
 * Builds and edits one command kept as a single byte string plus the offset where each argument
 * ends, and encodes it for a server. An argument runs from the end before it to its own end, so
 * each edit has to keep the bytes and the ends in step.
 */
#include "wire/command_args.h"

#include <algorithm>

namespace {

// Buffers past these are given back by clear(), so one huge command does not pin its memory.
constexpr size_t kKeptBytes = 16u << 20;
constexpr size_t kKeptArgs = 1u << 16;

// Zero counts as one digit, since it is sent as "0".
size_t decimalDigits(size_t n) {
    size_t d = 1;
    for (; n >= 10; n /= 10) ++d;
    return d;
}

}  // namespace

CommandArgs::CommandArgs(std::initializer_list<std::string_view> args) {
    for (std::string_view a : args) push_back(a);
}

CommandArgs::CommandArgs(const std::vector<std::string>& args) {
    for (const std::string& a : args) push_back(a);
}

void CommandArgs::clear() {
    // Emptying a string or vector leaves its capacity in place; swapping with a new one lets the
    // memory go.
    if (bytes_.capacity() > kKeptBytes) std::string().swap(bytes_);
    if (ends_.capacity() > kKeptArgs) std::vector<uint32_t>().swap(ends_);
    bytes_.clear();
    ends_.clear();
}

void CommandArgs::push_back(std::string_view arg) {
    bytes_.append(arg);
    ends_.push_back(static_cast<uint32_t>(bytes_.size()));
}

// Needs an argument already begun, by startArg() or push_back(). The pointer holds only until the
// bytes next change.
char* CommandArgs::growLast(size_t n) {
    const size_t at = bytes_.size();
    bytes_.resize(at + n);
    ends_.back() = static_cast<uint32_t>(bytes_.size());
    return bytes_.data() + at;
}

// Packs the kept arguments in place: "a", "bc", "d" with true, false, true go from ends 1, 3, 4 to
// bytes "ad" and ends 1, 2. Arguments past the end of keep are dropped.
void CommandArgs::keepOnly(const std::vector<bool>& keep) {
    size_t to = 0, kept = 0, begin = 0;
    for (size_t i = 0; i < ends_.size(); ++i) {
        const size_t end = ends_[i];
        if (i < keep.size() && keep[i]) {
            // Never ahead of what it reads, so a forward copy is safe.
            std::copy(bytes_.begin() + static_cast<ptrdiff_t>(begin),
                      bytes_.begin() + static_cast<ptrdiff_t>(end),
                      bytes_.begin() + static_cast<ptrdiff_t>(to));
            to += end - begin;
            ends_[kept++] = static_cast<uint32_t>(to);
        }
        begin = end;
    }
    bytes_.resize(to);
    ends_.resize(kept);
}

// Builds a new command before touching this one, so value may point into it.
void CommandArgs::replace(size_t i, std::string_view value) {
    CommandArgs out;
    out.bytes_.reserve(bytes_.size() - (*this)[i].size() + value.size());
    for (size_t j = 0; j < size(); ++j) out.push_back(j == i ? value : (*this)[j]);
    *this = std::move(out);
}

std::vector<std::string> CommandArgs::strings() const {
    std::vector<std::string> out;
    out.reserve(size());
    for (size_t i = 0; i < size(); ++i) out.emplace_back((*this)[i]);
    return out;
}

void appendEncodedArgs(std::string& out, const CommandArgs& args) {
    out.reserve(out.size() + encodedSize(args));
    appendCommandHeader(out, args.size());
    for (size_t i = 0; i < args.size(); ++i) {
        appendBulkHeader(out, args[i].size());
        out.append(args[i]);
        out += "\r\n";
    }
}

// Must match appendEncodedArgs byte for byte: 3 is "*" and a line end, 5 is "$" and two line ends.
// INCR k gives 3+1+5, then 5+1 for each argument: 21.
size_t encodedSize(const CommandArgs& args) {
    size_t n = 3 + decimalDigits(args.size()) + args.bytes();
    for (size_t i = 0; i < args.size(); ++i) n += 5 + decimalDigits(args[i].size());
    return n;
}
