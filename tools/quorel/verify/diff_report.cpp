/*
 * Turns the result of a verification into text lines for people and a JSON file for programs.
 * reportLines() caps the keys it lists, while writeJsonReport() writes each difference, buffered
 * through JsonOut. Keys, reasons and names come from data and could contain the marker
 * kSyncDoneMarker, so both outputs pass such text through breakMarker(), each with an escape for a
 * space that suits its format.
 */
#include "verify/diff_report.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>

#include "escape.h"
#include "fd.h"
#include "sync_contract.h"

namespace {

// Replaces every marker in text, whose spaces become the given escape.
std::string breakMarker(std::string text, std::string_view spaceEscape) {
    // Only the marker's spaces change: for a marker "a b" and the escape \x20, the text becomes
    // a\x20b. This works only while the marker contains a space.
    const std::string_view marker = kSyncDoneMarker;
    std::string broken;
    for (char c : marker) {
        if (c == ' ')
            broken.append(spaceEscape);
        else
            broken.push_back(c);
    }
    // The search goes on behind the replacement, so text already rewritten is not scanned again.
    for (size_t at = text.find(marker); at != std::string::npos;
         at = text.find(marker, at + broken.size()))
        text.replace(at, marker.size(), broken);
    return text;
}

std::string json(std::string_view s) {
    return breakMarker(jsonString(s), "\\u0020");
}

std::string countsText(const std::array<uint64_t, kDiffKinds>& c) {
    std::string out;
    for (int k = 0; k < kDiffKinds; ++k) {
        if (k > 0) out += ", ";
        out += diffKindName(static_cast<DiffKind>(k));
        out += ' ';
        out += std::to_string(c[static_cast<size_t>(k)]);
    }
    return out;
}

std::string rate(uint64_t keys, double seconds) {
    char buf[64];
    // 500 keys in 2 seconds give "2.0 s, 250 keys/s"; a time of zero gives a rate of 0 instead of
    // a division by zero.
    std::snprintf(buf, sizeof buf, "%.1f s, %.0f keys/s", seconds,
                  seconds > 0 ? static_cast<double>(keys) / seconds : 0.0);
    return buf;
}

// Collects output and writes it in large pieces; the first write error is kept for the end.
class JsonOut {
  public:
    explicit JsonOut(int fd) : fd_(fd) {}
    JsonOut& operator<<(std::string_view s) {
        buf_.append(s);
        // Writes out once 64 KiB have gathered. The result can be dropped here because err_ keeps
        // it for the last flush().
        if (buf_.size() >= (1 << 16)) (void)flush();
        return *this;
    }
    Error flush() {
        // After a failed write nothing more is written, so the file gets no later piece behind a
        // gap; the buffer is still cleared, so it does not grow with the rest of the report.
        if (!err_ && !buf_.empty()) err_ = writeAll(fd_, buf_);
        buf_.clear();
        return err_;
    }

  private:
    int fd_;
    std::string buf_;
    Error err_;
};

}  // namespace

std::array<uint64_t, kDiffKinds> VerifyResult::counts() const {
    std::array<uint64_t, kDiffKinds> c{};
    for (const KeyDiff& d : diffs) ++c[static_cast<size_t>(d.diff.kind)];
    return c;
}

std::string markerFree(std::string line) {
    return breakMarker(std::move(line), "\\x20");
}

std::vector<std::string> reportLines(const VerifyResult& r, size_t maxKeys) {
    std::vector<std::string> lines;
    std::string head = "verify: " + std::to_string(r.keysChecked) + " keys checked in " +
                       rate(r.keysChecked, r.seconds) + ", ";
    if (r.extrasChecked) head += std::to_string(r.targetKeysRead) + " target keys read, ";
    head += std::to_string(r.differingPerRound.size()) + " round(s)";
    if (r.equal()) {
        lines.push_back(head + ": the target holds every key as the source does" +
                        (r.extrasChecked ? ", and no other" : ""));
        return lines;
    }
    lines.push_back(head + ": " + std::to_string(r.diffs.size()) + " keys differ (" +
                    countsText(r.counts()) + ")");
    const bool manySources = r.sources.size() > 1;
    // maxKeys limits only the lines, not the counts in the heading: 10 differences with maxKeys 3
    // give three key lines and "... and 7 more".
    for (size_t i = 0; i < r.diffs.size() && i < maxKeys; ++i) {
        const KeyDiff& d = r.diffs[i];
        // The source is named only when there are several to tell apart; at() throws if node is
        // not an index into sources.
        std::string where = manySources ? printable(r.sources.at(d.node)) + " " : "";
        lines.push_back(markerFree("  " + where + "db " + std::to_string(d.db) + " \"" +
                                   printable(d.key) + "\" " + diffKindName(d.diff.kind) + ": " +
                                   d.diff.reason));
    }
    if (r.diffs.size() > maxKeys)
        lines.push_back("  ... and " + std::to_string(r.diffs.size() - maxKeys) + " more");
    return lines;
}

Error writeJsonReport(const VerifyResult& r, const std::string& path) {
    // An existing report is emptied at once, so a write that fails later leaves a partial file and
    // not the earlier one.
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid()) return Error{sysError("open " + path, errno)};
    JsonOut out(fd.get());
    out << "{\"equal\":" << (r.equal() ? "true" : "false") << ",\"sources\":[";
    for (size_t i = 0; i < r.sources.size(); ++i) out << (i ? "," : "") << json(r.sources[i]);
    // target_keys_read is null when extra keys were not looked for, which a reader can tell from a
    // count of 0.
    out << "],\"target\":" << json(r.target)
        << ",\"keys_checked\":" << std::to_string(r.keysChecked) << ",\"target_keys_read\":"
        << (r.extrasChecked ? std::to_string(r.targetKeysRead) : std::string("null"))
        << ",\"seconds\":" << std::to_string(r.seconds) << ",\"differing_per_round\":[";
    for (size_t i = 0; i < r.differingPerRound.size(); ++i)
        out << (i ? "," : "") << std::to_string(r.differingPerRound[i]);
    out << "],\"counts\":{";
    auto counts = r.counts();
    for (int k = 0; k < kDiffKinds; ++k)
        out << (k ? "," : "") << "\"" << diffKindName(static_cast<DiffKind>(k))
            << "\":" << std::to_string(counts[static_cast<size_t>(k)]);
    out << "},\"differences\":[";
    for (size_t i = 0; i < r.diffs.size(); ++i) {
        const KeyDiff& d = r.diffs[i];
        out << (i ? ",\n" : "\n") << "{\"source\":" << json(r.sources.at(d.node))
            << ",\"db\":" << std::to_string(d.db) << ",\"key\":" << json(d.key) << ",\"kind\":\""
            << diffKindName(d.diff.kind) << "\",\"reason\":" << json(d.diff.reason) << "}";
    }
    out << "]}\n";
    // The final flush() sends what is still buffered and also returns an error from any earlier
    // write, so this one check covers the whole report.
    if (Error e = out.flush()) return Error{"write " + path + ": " + e.msg};
    return {};
}
