/*
 * Writes commands as arrays of bulk strings and reads server replies into a Reply tree. parseAt
 * takes the type byte and its line, then hands bulk strings and arrays to their own parsers, and
 * parseArray calls parseAt again for its elements. Positions are offsets into the whole buffer,
 * and 0 means incomplete or failed, with err telling which. Nothing is kept between calls, so a
 * caller with a partial reply parses again from its start.
 */
#include "resp.h"

#include <charconv>

#include "escape.h"

namespace {

// Bounds the recursion: the outermost reply has depth 0, so an element at depth 64 is read and one
// at 65 refused.
constexpr int kMaxDepth = 64;

// The whole text must be the number: "12x", "+5", an empty text and a value past 64 bits all fail.
bool toInt(std::string_view s, int64_t& v) {
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    return r.ec == std::errc() && r.ptr == s.data() + s.size() && !s.empty();
}

size_t parseAt(std::string_view buf, size_t pos, Reply& out, int depth, Error& err);

// The bulk string whose "$<length>" line is line, its bytes starting at next.
size_t parseBulk(std::string_view buf, std::string_view line, size_t next, Reply& out, Error& err) {
    int64_t n;
    if (!toInt(line, n) || n < -1) {
        err = Error{"bad bulk length \"" + printable(line) + "\""};
        return 0;
    }
    if (n == -1) {
        out.type = Reply::Type::Nil;
        return next;
    }
    auto len = static_cast<size_t>(n);
    // Waits for the text and its CRLF: in "$5\r\nhello\r\n" next is 4, so 4 + 5 + 2 = 11 bytes are
    // needed.
    if (buf.size() < next + len + 2) return 0;
    out.type = Reply::Type::Bulk;
    out.str.assign(buf.substr(next, len));
    return next + len + 2;
}

// The array whose "*<count>" line is line, its elements starting at next.
size_t parseArray(std::string_view buf, std::string_view line, size_t next, Reply& out, int depth,
                  Error& err) {
    int64_t n;
    if (!toInt(line, n) || n < -1) {
        err = Error{"bad array length \"" + printable(line) + "\""};
        return 0;
    }
    if (n == -1) {
        out.type = Reply::Type::Nil;
        return next;
    }
    out.type = Reply::Type::Array;
    // An earlier attempt on a partial reply may have left elements in out; they would otherwise
    // appear twice.
    out.elements.clear();
    for (int64_t i = 0; i < n; ++i) {
        Reply el;
        next = parseAt(buf, next, el, depth + 1, err);
        if (next == 0) return 0;
        out.elements.push_back(std::move(el));
    }
    return next;
}

// Returns the end position of the reply at pos, 0 when incomplete, or sets err.
size_t parseAt(std::string_view buf, size_t pos, Reply& out, int depth, Error& err) {
    if (pos >= buf.size()) return 0;
    if (depth > kMaxDepth) {
        err = Error{"reply nested too deep"};
        return 0;
    }
    size_t e = buf.find("\r\n", pos + 1);
    if (e == std::string_view::npos) return 0;
    std::string_view line = buf.substr(pos + 1, e - pos - 1);
    size_t next = e + 2;
    char t = buf[pos];
    switch (t) {
        case '+':
        case '-':
            out.type = t == '+' ? Reply::Type::Status : Reply::Type::Error;
            out.str.assign(line);
            return next;
        case ':':
            out.type = Reply::Type::Integer;
            if (!toInt(line, out.integer))
                err = Error{"bad integer reply \"" + printable(line) + "\""};
            return next;
        case '$':
            return parseBulk(buf, line, next, out, err);
        case '*':
            return parseArray(buf, line, next, out, depth, err);
        default:
            err = Error{"unexpected reply byte \"" + printable(buf.substr(pos, 1)) + "\""};
            return 0;
    }
}

}  // namespace

namespace {

void appendPrefixed(std::string& out, char prefix, size_t n) {
    // Room for the prefix, the 20 digits of the largest 64-bit size and the CRLF, for which
    // to_chars leaves two bytes.
    char digits[24];
    digits[0] = prefix;
    auto end = std::to_chars(digits + 1, digits + sizeof digits - 2, n).ptr;
    *end++ = '\r';
    *end++ = '\n';
    out.append(digits, static_cast<size_t>(end - digits));
}

}  // namespace

void appendCommandHeader(std::string& out, size_t count) {
    appendPrefixed(out, '*', count);
}
void appendBulkHeader(std::string& out, size_t len) {
    appendPrefixed(out, '$', len);
}

void appendCommand(std::string& out, const std::vector<std::string_view>& args) {
    appendCommandHeader(out, args.size());
    // {"GET", "k"} gives "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n"; lengths count bytes, so an argument may
    // itself hold a CRLF.
    for (auto a : args) {
        appendBulkHeader(out, a.size());
        out.append(a);
        out += "\r\n";
    }
}

std::string encodeCommand(const std::vector<std::string_view>& args) {
    std::string s;
    appendCommand(s, args);
    return s;
}

// Searches depth first and returns a pointer into this reply, valid only while the reply lives
// unchanged.
const Reply* Reply::firstError() const {
    if (type == Type::Error) return this;
    for (const auto& el : elements) {
        if (const Reply* e = el.firstError()) return e;
    }
    return nullptr;
}

Result<size_t> parseReply(std::string_view buf, Reply& out) {
    Error err;
    size_t end = parseAt(buf, 0, out, 0, err);
    // Tested before end is used, because a bad integer sets err yet still returns a position.
    if (err) return {0, err};
    return {end, {}};
}
