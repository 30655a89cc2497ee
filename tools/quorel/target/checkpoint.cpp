#include "target/checkpoint.h"

#include "escape.h"
#include "keys/own_keys.h"
#include "numbers.h"
#include "wire/resp_conn.h"
#include "wire/slot_map.h"

namespace {

constexpr std::string_view kSnapshot = "snapshot";
constexpr size_t kReplIdLength = 40;

bool isHexId(std::string_view s) {
    if (s.size() != kReplIdLength) return false;
    for (char c : s) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        if (!hex) return false;
    }
    return true;
}

// Digits only: the value was written by formatCheckpoint, which writes no sign.
Result<int64_t> digits(std::string_view s, int64_t max, const char* what) {
    bool ok = !s.empty() && s.size() <= 19 && (s == "0" || s[0] != '0');
    for (char c : s) ok = ok && c >= '0' && c <= '9';
    if (!ok)
        return {0, Error{std::string("checkpoint ") + what + " is not a number: \"" + printable(s) +
                         "\""}};
    auto n = parseInt(s, 0, max);
    if (!n.ok()) return {0, Error{std::string("checkpoint ") + what + ": " + n.err.msg}};
    return n;
}

}  // namespace

std::string formatCheckpoint(const Checkpoint& c) {
    if (c.snapshot) return std::string(kSnapshot);
    std::string v = c.replId;
    v += ' ';
    v += std::to_string(c.offset);
    v += ' ';
    v += std::to_string(c.db);
    return v;
}

Result<Checkpoint> parseCheckpoint(std::string_view value) {
    Checkpoint c;
    if (value == kSnapshot) {
        c.snapshot = true;
        return {c, {}};
    }
    size_t a = value.find(' ');
    size_t b = a == std::string_view::npos ? a : value.find(' ', a + 1);
    if (b == std::string_view::npos || value.find(' ', b + 1) != std::string_view::npos) {
        return {{},
                Error{"checkpoint \"" + printable(value) +
                      "\" is not \"<replication id> <offset> <db>\""}};
    }
    std::string_view id = value.substr(0, a);
    if (!isHexId(id)) {
        return {{},
                Error{"checkpoint replication id \"" + printable(id) + "\" is not 40 hex digits"}};
    }
    auto offset = digits(value.substr(a + 1, b - a - 1), INT64_MAX - 1, "offset");
    if (!offset.ok()) return {{}, offset.err};
    auto db = digits(value.substr(b + 1), INT32_MAX, "database");
    if (!db.ok()) return {{}, db.err};
    c.replId = std::string(id);
    c.offset = offset.value;
    c.db = db.value;
    return {c, {}};
}
