// GET /metrics read back by the Prometheus project's own parser (Debian's
// python3-prometheus-client): the rendered document, and the running tool's.

#include "status/metrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sstream>
#include <thread>

#include "escape.h"
#include "support/proc.h"
#include "support/redis.h"
#include "support/resp_client.h"

namespace {

using namespace std::chrono_literals;

// The sample maps are keyed by name and labels, so a second sample with the same key would replace
// the first, while labels would keep both entries.
struct Parsed {
    std::map<std::string, std::string> types;  // family name -> type
    std::map<std::string, std::string> help;
    std::map<std::string, std::string> samples;  // "name labels" -> value
    std::vector<std::string> labels;             // the label text of every sample
    // Empty means that the parser exited with status 0. Otherwise it holds the parser's stderr, or
    // "status N" when that is blank, and the maps stay empty, so tests check it before they look
    // up a family.
    std::string failure;
};

// What the reference parser makes of the document at where (a file or a URL).
Parsed parse(const std::string& where) {
    Parsed p;
    ProcResult r =
        runProcess({SHARDHERD_PYTHON3,
                    std::string(SHARDHERD_SOURCE_DIR) + "/tests/prometheus_parse.py", where});
    if (r.status != 0) {
        p.failure = r.err.empty() ? "status " + std::to_string(r.status) : r.err;
        return p;
    }
    std::istringstream in(r.out);
    std::string kind, name, rest;
    // Each output line is a kind, a name and a remainder. The remainder must not be blank: std::ws
    // also skips line ends, so getline would then take the next line as this one's remainder.
    while (in >> kind >> name) {
        std::getline(in >> std::ws, rest);
        if (kind == "family") {
            // A family's remainder is its type, a space and the help text, split at the first
            // space because help text has spaces of its own. With no space, substr takes the whole
            // remainder as the type and the help is stored empty, which the tests can then detect.
            size_t sp = rest.find(' ');
            p.types[name] = rest.substr(0, sp);
            p.help[name] = sp == std::string::npos ? "" : rest.substr(sp + 1);
        } else {
            // The split is at the last space, since a label value may contain spaces: shard="a
            // b",target="c" 7 gives the labels shard="a b",target="c" and the value 7.
            size_t sp = rest.rfind(' ');
            p.samples[name + " " + rest.substr(0, sp)] = rest.substr(sp + 1);
            p.labels.push_back(rest.substr(0, sp));
        }
    }
    return p;
}

// Both labels as the reference parser prints them (sorted by name).
std::string labelsOf(const std::string& shard, const std::string& target) {
    // The order of the two calls matters: printable turns a line feed into \x0a, then jsonString
    // adds the quotes and doubles that backslash, giving \\x0a between the quotes. The expected
    // label thus holds no raw line feed, which would break the line-by-line reading in parse.
    std::string label = "shard=";
    label += jsonString(printable(shard));
    label += ",target=";
    return label += jsonString(printable(target));
}

}  // namespace

// Every family typed and described, every sample labelled with the shard and the target, the
// figures as the counters hold them, and an address with a quote, a backslash, a line feed, a
// byte that is not UTF-8 and a NUL byte still one well-formed label.
TEST(QuorelMetrics, RenderedDocumentParses) {
    Stats s;
    s.phase = Phase::FullCopy;
    s.snapshotRead = 123456789012ULL;
    s.keysRestored = 1000;
    s.keysSkipped = 7;
    s.keysFailed = 2;
    s.commandsApplied = 0;
    s.commandsFailed = 3;
    s.replOffset = 98765;
    // The explicit lengths keep NUL bytes, at which a plain C string would end. The shard's
    // literal has 17 characters, so 18 takes in its terminator and the name ends in a NUL. The
    // target's 15 are 13 for the address, then a NUL and a quote, so text after the NUL has to
    // survive too.
    const std::string shard = std::string("10.0.0.1:7000\"\\\n\xff", 18);
    const std::string target = std::string("10.0.9.1:6379\0\"", 15);
    s.setNames(shard, target);
    s.horizon.sourceKeys = 4000;
    s.horizon.sourceMemory = 500000000000LL;
    const std::string label = labelsOf(shard, target);

    TempDir dir;
    const std::string file = dir.path() + "/metrics";
    // This first rendering comes before the snapshot size, the source offset and the lags are set,
    // so it shows how unknown figures look.
    writeText(file, renderMetrics(s, shard));
    Parsed unknownSize = parse(file);
    ASSERT_EQ(unknownSize.failure, "");
    // An unknown figure keeps its family and type but has no sample at all. A 0 here would read as
    // a real measurement, for instance as no lag.
    for (const char* unknown : {"quorel_snapshot_size_bytes", "quorel_source_offset_bytes",
                                "quorel_lag_bytes", "quorel_lag_seconds"}) {
        EXPECT_EQ(unknownSize.types.at(unknown), "gauge") << unknown;
        EXPECT_EQ(unknownSize.samples.count(std::string(unknown) + " " + label), 0u) << unknown;
    }

    // The figures agree with those set above: 99000 - 98765 = 235 bytes of lag, and 123456789012 /
    // 200000000000 = 0.61728394506 for the done ratio expected below.
    s.snapshotTotal = 200000000000LL;
    s.sourceOffset = 99000;
    s.lagBytes = 235;
    s.lagSeconds = 1.25;
    writeText(file, renderMetrics(s, shard));
    Parsed p = parse(file);
    ASSERT_EQ(p.failure, "");
    for (const auto& [name, type] : p.types) {
        EXPECT_TRUE(type == "counter" || type == "gauge") << name << " " << type;
        // The lookup cannot throw, because parse fills types and help together for each family.
        EXPECT_FALSE(p.help.at(name).empty()) << name;
        EXPECT_EQ(name.rfind("quorel_", 0), 0u) << name;
    }
    // A search rather than an equality, because the phase samples carry one more label in front of
    // the shard and the target.
    for (const std::string& l : p.labels) EXPECT_NE(l.find(label), std::string::npos) << l;

    // The phase label comes first in the text because the labels are sorted by name: phase, shard,
    // target. One sample per phase is expected, 1 for the current phase and 0 for the other two.
    const std::string phase = "quorel_phase " + std::string("phase=");
    // For a counter, the family is listed without the _total suffix that its sample carries.
    // Values are compared as text, so the number format is checked as well: 1.25 would not match
    // 1.250.
    struct Want {
        std::string family, type, sample, value;
    } wants[] = {
        {"quorel_phase", "gauge", phase + "\"connecting\"," + label, "0"},
        {"quorel_phase", "gauge", phase + "\"full_copy\"," + label, "1"},
        {"quorel_phase", "gauge", phase + "\"incremental\"," + label, "0"},
        {"quorel_snapshot_read_bytes", "counter", "quorel_snapshot_read_bytes_total " + label,
         "123456789012"},
        {"quorel_snapshot_size_bytes", "gauge", "quorel_snapshot_size_bytes " + label,
         "200000000000"},
        {"quorel_keys_restored", "counter", "quorel_keys_restored_total " + label, "1000"},
        {"quorel_keys_skipped", "counter", "quorel_keys_skipped_total " + label, "7"},
        {"quorel_keys_failed", "counter", "quorel_keys_failed_total " + label, "2"},
        {"quorel_commands_applied", "counter", "quorel_commands_applied_total " + label, "0"},
        {"quorel_commands_skipped", "counter", "quorel_commands_skipped_total " + label, "0"},
        {"quorel_commands_skipped_applied", "counter",
         "quorel_commands_skipped_applied_total " + label, "0"},
        {"quorel_commands_failed", "counter", "quorel_commands_failed_total " + label, "3"},
        {"quorel_replication_offset_bytes", "gauge", "quorel_replication_offset_bytes " + label,
         "98765"},
        {"quorel_source_offset_bytes", "gauge", "quorel_source_offset_bytes " + label, "99000"},
        {"quorel_lag_bytes", "gauge", "quorel_lag_bytes " + label, "235"},
        {"quorel_lag_seconds", "gauge", "quorel_lag_seconds " + label, "1.25"},
        // By its length, now that the snapshot announced one.
        {"quorel_full_copy_done_ratio", "gauge", "quorel_full_copy_done_ratio " + label,
         "0.61728394506"},
        {"quorel_source_keys", "gauge", "quorel_source_keys " + label, "4000"},
        {"quorel_source_memory_bytes", "gauge", "quorel_source_memory_bytes " + label,
         "500000000000"},
    };
    for (const auto& w : wants) {
        // The count is asserted before at() is called, so a missing family or sample fails with
        // its name instead of an exception. Counters still at zero must be present with the value
        // 0.
        ASSERT_EQ(p.types.count(w.family), 1u) << w.family;
        EXPECT_EQ(p.types.at(w.family), w.type) << w.family;
        ASSERT_EQ(p.samples.count(w.sample), 1u) << w.sample;
        EXPECT_EQ(p.samples.at(w.sample), w.value) << w.sample;
    }
}

// The running tool's page, after a full copy and a few commands: the same figures as /stats.
TEST(QuorelMetrics, RunningToolServesThem) {
    std::string why;
    RedisServer::Options withLength;  // a snapshot from disk announces its size
    withLength.extra = {"--repl-diskless-sync", "no"};
    auto source = RedisServer::start(withLength, &why);
    ASSERT_TRUE(source) << why;
    auto target = RedisServer::start({}, &why);
    ASSERT_TRUE(target) << why;
    RespClient sc(source->addr());
    // These 50 keys, named 0 to 49, exist before the tool starts, so the full copy carries them
    // and keys_restored ends at 50.
    for (int i = 0; i < 50; ++i) sc.call({"SET", std::to_string(i), "v"});
    TempDir dir;
    const int port = freePort();
    BackgroundProcess tool({QUOREL_BIN, "sync", "--from=" + source->addr(),
                            "--target=" + target->addr(), "--httpport=" + std::to_string(port)},
                           dir.path());
    // The INCR commands must wait for the end of the copy. Sent earlier, they could be part of the
    // snapshot and commands_applied would not reach 3.
    ASSERT_TRUE(tool.waitFor("sync rdb done", 1, 60s)) << tool.log();
    for (int i = 0; i < 3; ++i) sc.call({"INCR", "counter"});

    std::string url = "http://127.0.0.1:";
    url += std::to_string(port) + "/metrics";
    const std::string label = labelsOf(source->addr(), target->addr());
    // The offset is the source's own once the three commands are through (the source's pings
    // move both on, so the two are read until they agree).
    auto sourceOffset = [&] {
        // The offset is kept as text for direct comparison with the samples. 19 is the length of
        // "master_repl_offset:", and the value ends at the line's carriage return. "none" can
        // equal no numeric sample, so a missing field keeps the loop below going.
        std::string info = source->cli({"INFO", "replication"});
        size_t at = info.find("master_repl_offset:");
        if (at == std::string::npos) return std::string("none");
        at += 19;
        return info.substr(at, info.find_first_of("\r\n", at) - at);
    };
    Parsed p;
    std::string offset;
    // The pause sits in the loop's step, so it also follows a failed parse. If the 20 s run out,
    // the loop ends without a break and the checks below report the values of the last pass.
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(100ms)) {
        offset = sourceOffset();
        p = parse(url);
        // Indexing samples yields an empty string for a missing one, so an absent figure counts as
        // not there yet.
        if (p.failure.empty() && p.samples["quorel_commands_applied_total " + label] == "3" &&
            p.samples["quorel_replication_offset_bytes " + label] == offset &&
            p.samples["quorel_source_offset_bytes " + label] == offset &&
            p.samples["quorel_lag_bytes " + label] == "0")
            break;
    }
    ASSERT_EQ(p.failure, "");
    EXPECT_EQ(p.samples["quorel_commands_applied_total " + label], "3") << tool.log();
    EXPECT_EQ(p.samples["quorel_replication_offset_bytes " + label], offset);
    EXPECT_EQ(p.samples["quorel_source_offset_bytes " + label], offset);
    EXPECT_EQ(p.samples["quorel_lag_bytes " + label], "0");
    EXPECT_EQ(p.samples["quorel_lag_seconds " + label], "0");
    EXPECT_EQ(p.samples["quorel_phase phase=\"incremental\"," + label], "1");
    EXPECT_EQ(p.samples["quorel_keys_restored_total " + label], "50");
    EXPECT_EQ(p.samples["quorel_keys_failed_total " + label], "0");
    // The counter key was created after the copy, so the source holds 51 keys by now, yet the
    // figure expected is the 50 of the full copy.
    EXPECT_EQ(p.samples["quorel_source_keys " + label], "50");
    EXPECT_EQ(p.samples["quorel_full_copy_done_ratio " + label], "1");
    EXPECT_EQ(p.samples["quorel_full_copy_seconds_left " + label], "0");
    // This has to come with the next comparison: if both samples were missing, two empty strings
    // would compare equal there.
    EXPECT_NE(p.samples["quorel_snapshot_size_bytes " + label], "");
    EXPECT_EQ(p.samples["quorel_snapshot_read_bytes_total " + label],
              p.samples["quorel_snapshot_size_bytes " + label]);
}
