/*
 * Shortens a stopped server's append-only file so that its last writes look as if they never
 * reached the disk. cutAofTail follows the manifest to the newest incremental file and reads it
 * whole; aofLayout walks the text command by command while LayoutBuilder groups the commands into
 * units with byte offsets. aofCutPoint counts units back from the end, and truncateFile cuts at
 * the offset found. Text that stops midway is torn and merely ends the walk, while bytes that
 * break the format are errors. The offsets refer to the text as read, so the file must not change
 * before it is truncated.
 */
#include "support/aof_tail.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

#include "escape.h"
#include "fd.h"

namespace {

// Zero cannot be a real end, since even the shortest header line takes up bytes before it.
constexpr size_t kTorn = 0;  // a command's end when the text holds only part of it

Error badAof(size_t at, const std::string& what) {
    return Error{"offset " + std::to_string(at) + ": " + what, ErrorKind::Protocol};
}

// The number on the "<prefix><digits>\r\n" line at text[at], and where the line ends; kTorn
// as the end when the line is not all there.
Result<std::pair<size_t, size_t>> headerLine(std::string_view text, size_t at, char prefix) {
    if (at >= text.size()) return {{0, kTorn}, {}};
    if (text[at] != prefix)
        return {{},
                badAof(at, std::string("expected '") + prefix + "', found \"" +
                               printable(text.substr(at, 1)) + "\"")};
    size_t crlf = text.find("\r\n", at + 1);
    if (crlf == std::string_view::npos) return {{0, kTorn}, {}};
    std::string_view digits = text.substr(at + 1, crlf - at - 1);
    size_t n = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // from_chars stops at the first character that is no digit, so the pointer check is what
    // rejects "3x"; a number too big for size_t shows in r.ec.
    if (digits.empty() || r.ec != std::errc() || r.ptr != digits.data() + digits.size())
        return {{}, badAof(at, "bad length \"" + printable(digits) + "\"")};
    return {{n, crlf + 2}, {}};
}

// One command of the file: where it ends (kTorn when only part of it is there) and its name,
// lowercased.
struct AofCommand {
    size_t end = kTorn;
    std::string name;
};

// The command at text[at]: an array of at least one bulk string, each followed by its CRLF.
Result<AofCommand> commandAt(std::string_view text, size_t at) {
    // For "*1\r\n$4\r\nPING\r\n" at offset 0 the array header ends at 4, the bulk header at 8, and
    // the payload with its CRLF at 14, which becomes the command's end.
    auto count = headerLine(text, at, '*');
    if (!count.ok()) return {{}, count.err};
    // An empty result carries no error and leaves end at kTorn, which is how the caller learns
    // that the command is incomplete.
    if (count.value.second == kTorn) return {};
    if (count.value.first == 0) return {{}, badAof(at, "a command of no arguments")};
    AofCommand cmd;
    size_t next = count.value.second;
    for (size_t i = 0; i < count.value.first; ++i) {
        auto len = headerLine(text, next, '$');
        if (!len.ok()) return {{}, len.err};
        if (len.value.second == kTorn) return {};
        const size_t bytes = len.value.second;
        if (text.size() - bytes < len.value.first + 2) return {};
        if (text.substr(bytes + len.value.first, 2) != "\r\n")
            return {{}, badAof(bytes + len.value.first, "a bulk string without its CRLF")};
        if (i == 0) {
            for (char c : text.substr(bytes, len.value.first))
                cmd.name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        next = bytes + len.value.first + 2;
    }
    cmd.end = next;
    return {cmd, {}};
}

// Groups the file's commands into units as they come.
class LayoutBuilder {
  public:
    // Takes the command [begin, end); an error for a transaction opened or closed out of turn.
    Error take(const std::string& name, size_t begin, size_t end) {
        if (open_) return takeInTransaction(name, begin, end);
        if (name == "exec") return badAof(begin, "EXEC outside a transaction");
        // The first SELECT or annotation after a unit fixes where the next unit begins: a 23-byte
        // SELECT at 0 followed by a 27-byte SET gives one unit [0, 50), so cutting that SET takes
        // its SELECT too.
        if (prefix_ == kNone) prefix_ = begin;
        if (name == "select") {
            // A SELECT makes no unit but counts as complete, so a cut with count 0 keeps it;
            // prefix_ stays set for whatever follows.
            layout_.complete = end;
        } else if (name == "multi") {
            // complete is not moved here: it stays before the MULTI until EXEC arrives, so an
            // unfinished transaction lies past it. The end of 0 is filled in at EXEC.
            open_ = AofUnit{prefix_, 0, true, 0};
            prefix_ = kNone;
        } else {
            layout_.units.push_back(AofUnit{prefix_, end, false, 1});
            layout_.complete = end;
            prefix_ = kNone;
        }
        return {};
    }
    // An annotation line outside a transaction belongs to the unit after it.
    void annotation(size_t begin, size_t end) {
        if (open_) return;
        if (prefix_ == kNone) prefix_ = begin;
        layout_.complete = end;
    }
    // Moves the layout out, so call it once, at the end; a transaction still open is left out of
    // the units.
    AofLayout done() { return std::move(layout_); }

  private:
    Error takeInTransaction(const std::string& name, size_t begin, size_t end) {
        if (name == "multi") return badAof(begin, "MULTI inside a transaction");
        if (name == "exec") {
            open_->end = end;
            layout_.units.push_back(*open_);
            layout_.complete = end;
            open_.reset();
        } else if (name != "select") {
            ++open_->commands;
        }
        return {};
    }

    AofLayout layout_;
    std::optional<AofUnit> open_;  // a MULTI whose EXEC has not come yet
    static constexpr size_t kNone = std::string_view::npos;
    size_t prefix_ = kNone;  // where the SELECTs and annotations before a unit begin
};

Result<std::string> readFile(const std::string& path) {
    auto fd = openNoFollow(path, O_RDONLY, 0, "append-only file");
    if (!fd.ok()) return {"", fd.err};
    std::string text;
    char buf[65536];
    for (;;) {
        long n = readRetry(fd.value.get(), buf, sizeof buf);
        if (n < 0) return {"", Error{sysError("reading append-only file " + path, errno)}};
        if (n == 0) return {text, {}};
        text.append(buf, static_cast<size_t>(n));
    }
}

Error truncateFile(const std::string& path, size_t size) {
    auto fd = openNoFollow(path, O_WRONLY, 0, "append-only file");
    if (!fd.ok()) return fd.err;
    if (ftruncate(fd.value.get(), static_cast<off_t>(size)) != 0)
        return Error{sysError("truncating append-only file " + path, errno)};
    // The new length is flushed before success is reported. If the flush fails, an error is
    // returned although the file has already been shortened.
    if (fsync(fd.value.get()) != 0)
        return Error{sysError("syncing append-only file " + path, errno)};
    return {};
}

// The one *.manifest file in the append-only directory.
Result<std::string> manifestIn(const std::string& dir) {
    std::error_code ec;
    std::string found;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        if (entry.path().extension() != ".manifest") continue;
        if (!found.empty()) return {"", Error{dir + ": more than one manifest"}};
        found = entry.path().string();
    }
    // A directory that cannot be opened sets ec and gives a loop with no entries, so ec is checked
    // first; otherwise the failure would be reported as a missing manifest.
    if (ec) return {"", Error{sysError("listing " + dir, ec.value())}};
    if (found.empty()) return {"", Error{dir + ": no manifest"}};
    return {found, {}};
}

// One line of a manifest: "file <name> seq <n> type <b|h|i>", its pairs in any order.
struct ManifestEntry {
    // The views point into the manifest's text and are valid only as long as it is.
    std::string_view file;
    int64_t seq = 0;
    std::string_view type;
};

Result<ManifestEntry> manifestEntry(std::string_view line) {
    if (line.find('"') != std::string_view::npos)
        return {{}, Error{"a quoted file name is not handled"}};
    std::vector<std::string_view> words;
    for (size_t w = 0; w < line.size();) {
        size_t space = line.find(' ', w);
        if (space == std::string_view::npos) space = line.size();
        if (space > w) words.push_back(line.substr(w, space - w));
        w = space + 1;
    }
    ManifestEntry entry;
    std::string_view seq;
    for (size_t i = 0; i + 1 < words.size(); i += 2) {
        if (words[i] == "file") entry.file = words[i + 1];
        if (words[i] == "seq") seq = words[i + 1];
        if (words[i] == "type") entry.type = words[i + 1];
    }
    // The loop above leaves an odd last word unread, so the count is checked here; keys other than
    // the three are skipped without an error.
    if (words.size() % 2 != 0 || entry.file.empty() || seq.empty() || entry.type.empty())
        return {{}, Error{"not \"file <name> seq <n> type <t>\": \"" + printable(line) + "\""}};
    auto r = std::from_chars(seq.data(), seq.data() + seq.size(), entry.seq);
    if (r.ec != std::errc() || r.ptr != seq.data() + seq.size())
        return {{}, Error{"bad seq \"" + printable(seq) + "\""}};
    return {entry, {}};
}

}  // namespace

Result<AofLayout> aofLayout(std::string_view text) {
    LayoutBuilder builder;
    size_t at = 0;
    while (at < text.size()) {
        // Tested only where a command could start, so a '#' inside a bulk string is not taken for
        // an annotation.
        if (text[at] == '#') {
            size_t nl = text.find('\n', at);
            if (nl == std::string_view::npos) break;
            builder.annotation(at, nl + 1);
            at = nl + 1;
            continue;
        }
        auto cmd = commandAt(text, at);
        if (!cmd.ok()) return {{}, cmd.err};
        if (cmd.value.end == kTorn) break;
        if (auto err = builder.take(cmd.value.name, at, cmd.value.end)) return {{}, err};
        at = cmd.value.end;
    }
    return {builder.done(), {}};
}

Result<size_t> aofCutPoint(const AofLayout& layout, size_t count, AofTail by) {
    if (count == 0) return {layout.complete, {}};
    const bool transactions = by == AofTail::Transactions;
    size_t seen = 0;
    for (auto unit = layout.units.rbegin(); unit != layout.units.rend(); ++unit) {
        // seen grows only on units of the wanted kind. With a transaction, a command and a
        // transaction beginning at 0, 100 and 150, two transactions give 0, and one command gives
        // 100, which takes the later transaction along.
        if (unit->transaction == transactions && ++seen == count) return {unit->begin, {}};
    }
    return {0, Error{"the file holds " + std::to_string(seen) +
                     (transactions ? " transactions" : " commands outside transactions") +
                     ", fewer than " + std::to_string(count)}};
}

Result<std::string> lastIncrementalAof(std::string_view manifest) {
    std::string best;
    // Starts below zero so that seq 0 can win; the strict comparison further down keeps the first
    // of two entries with equal seq.
    int64_t bestSeq = -1;
    size_t lineNo = 0;
    for (size_t at = 0; at < manifest.size();) {
        size_t nl = manifest.find('\n', at);
        if (nl == std::string_view::npos) nl = manifest.size();
        std::string_view line = manifest.substr(at, nl - at);
        at = nl + 1;
        ++lineNo;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line[0] == '#') continue;
        auto entry = manifestEntry(line);
        if (!entry.ok()) return {"", entry.err.within("manifest line " + std::to_string(lineNo))};
        if (entry.value.type == "i" && entry.value.seq > bestSeq) {
            best = std::string(entry.value.file);
            bestSeq = entry.value.seq;
        }
    }
    if (best.empty()) return {"", Error{"the manifest lists no incremental file"}};
    return {best, {}};
}

Result<AofCut> cutAofTail(const std::string& serverDir, size_t count, AofTail by,
                          const std::string& aofDir) {
    const std::string dir = serverDir + "/" + aofDir;
    auto manifestPath = manifestIn(dir);
    if (!manifestPath.ok()) return {{}, manifestPath.err};
    auto manifest = readFile(manifestPath.value);
    if (!manifest.ok()) return {{}, manifest.err};
    auto name = lastIncrementalAof(manifest.value);
    if (!name.ok()) return {{}, name.err.within(manifestPath.value)};
    AofCut cut;
    cut.file = dir + "/" + name.value;
    auto text = readFile(cut.file);
    if (!text.ok()) return {{}, text.err};
    auto layout = aofLayout(text.value);
    if (!layout.ok()) return {{}, layout.err.within(cut.file)};
    auto at = aofCutPoint(layout.value, count, by);
    if (!at.ok()) return {{}, at.err.within(cut.file)};
    // The cut falls on a unit's begin or at layout.complete, so no unit is split; with count 0
    // none is counted, even when a torn tail goes.
    for (const AofUnit& unit : layout.value.units) {
        if (unit.begin < at.value) continue;
        cut.transactions += unit.transaction ? 1 : 0;
        cut.commands += unit.commands;
    }
    cut.sizeBefore = text.value.size();
    cut.sizeAfter = at.value;
    // Truncation comes last, so an error in any earlier step leaves the file as it was.
    if (auto err = truncateFile(cut.file, at.value)) return {{}, err};
    return {cut, {}};
}
