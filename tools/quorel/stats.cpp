/*
 * Renders the run's counters as JSON and sizes as readable text, and guards the last error message
 * with a mutex. toJson() loads each counter separately while others may be writing, so the figures
 * in one document can be from slightly different moments. Text goes through jsonString(), which
 * keeps the output valid UTF-8 whatever bytes come in.
 */
#include "stats.h"

#include <cstdio>

void Stats::setLastError(std::string msg) {
    std::lock_guard lock(mu_);
    lastError_ = std::move(msg);
}

// Returns a copy made under the lock, so a later setLastError() cannot change what the caller
// holds.
std::string Stats::lastError() const {
    std::lock_guard lock(mu_);
    return lastError_;
}

const char* phaseName(Phase p) {
    switch (p) {
        case Phase::Connecting:
            return "connecting";
        case Phase::FullCopy:
            return "full_copy";
        case Phase::Incremental:
            return "incremental";
    }
    // Reached only by a value outside the enumerators.
    return "unknown";
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0.
size_t utf8Len(std::string_view s, size_t i) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) return 1;
    if ((c & 0xE0) == 0xC0)
        n = 2, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0)
        n = 3, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0)
        n = 4, cp = c & 0x07;
    else
        return 0;
    // A sequence cut off by the end of the text is invalid.
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        auto cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (cc & 0x3F);
    }
    // Indexed by length, to refuse overlong forms: C0 80 decodes to 0, below the 0x80 that two
    // bytes must reach. Surrogates and values past 0x10FFFF are refused as well.
    static const uint32_t minFor[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < minFor[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

}  // namespace

std::string jsonString(std::string_view s) {
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
            ++i;
        } else if (size_t n = utf8Len(s, i)) {
            out.append(s.substr(i, n));
            i += n;
        } else {
            // Writes U+FFFD for one bad byte and moves on by that byte alone, so valid text right
            // after it survives.
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    out += '"';
    return out;
}

std::string Stats::toJson() const {
    auto num = [](auto v) { return std::to_string(v); };
    int64_t total = snapshotTotal.load();
    std::string j = "{";
    j += "\"phase\":" + jsonString(phaseName(phase.load()));
    j += ",\"snapshot_bytes_read\":" + num(snapshotRead.load());
    // A negative total means the length is not known, which JSON shows as null.
    j += ",\"snapshot_bytes_total\":" + (total < 0 ? std::string("null") : num(total));
    j += ",\"keys_restored\":" + num(keysRestored.load());
    j += ",\"keys_skipped\":" + num(keysSkipped.load());
    j += ",\"keys_failed\":" + num(keysFailed.load());
    j += ",\"commands_applied\":" + num(commandsApplied.load());
    j += ",\"commands_skipped\":" + num(commandsSkipped.load());
    j += ",\"commands_failed\":" + num(commandsFailed.load());
    j += ",\"repl_offset\":" + num(replOffset.load());
    j += ",\"last_error\":" + jsonString(lastError());
    j += "}\n";
    return j;
}

// Divides by 1024 per unit: 1536 gives "1.5 KB". It stops at TB, so larger sizes just show a
// bigger number.
std::string humanBytes(double n) {
    static const char* units[] = {"B", "KB", "MB", "GB", "TB"};
    int u = 0;
    while (n >= 1024 && u < 4) {
        n /= 1024;
        ++u;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", n, units[u]);
    return buf;
}
