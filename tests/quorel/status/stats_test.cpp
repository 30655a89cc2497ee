/*
 * Checks how a Stats object is reported: as one line of JSON from toJson, and as log lines for
 * declared differences. Each test fills a fresh Stats, either by setting its fields or through the
 * declare functions, which raise a counter and write to stderr. StderrCapture has to be in place
 * before those calls, and finish hands over the text that is then searched.
 */
#include "status/stats.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "support/stderr_capture.h"

// The whole document is compared, so the order of the fields, the nulls for unknown figures and
// the closing line feed are all fixed. A field added to toJson has to be added here as well.
TEST(QuorelStats, Json) {
    Stats s;
    s.phase = Phase::FullCopy;
    s.snapshotRead = 10;
    s.keysRestored = 3;
    s.replOffset = 99;
    s.topology.moved = 4;
    s.topology.transactionsSplit = 1;
    s.sourceFaults.continuations = 2;
    s.targetFaults.checkpointResumes = 1;
    s.setLastError("restore key \"a\\b\" failed:\n\x01 \xff");
    s.setNames("10.0.0.1:7000", "t\n\"x");
    EXPECT_EQ(
        s.toJson(),
        "{\"source\":\"10.0.0.1:7000\",\"source_node\":\"10.0.0.1:7000\","
        "\"target\":\"t\\\\x0a\\\"x\","
        "\"phase\":\"full_copy\",\"snapshot_bytes_read\":10,\"snapshot_bytes_total\":null,"
        "\"full_copy_done\":null,\"full_copy_seconds_left\":null,\"source_keys\":null,"
        "\"source_memory_bytes\":null,"
        "\"keys_restored\":3,\"keys_skipped\":0,\"keys_failed\":0,\"commands_applied\":0,"
        "\"commands_skipped\":0,\"commands_skipped_applied\":0,\"commands_failed\":0,"
        "\"commands_rewritten\":0,\"commands_unsupported\":0,\"repl_offset\":99,"
        "\"source_offset\":null,\"lag_bytes\":null,\"lag_seconds\":null,"
        "\"source_reconnects\":0,\"source_continuations\":2,\"source_full_resyncs\":0,"
        "\"source_full_copies_failed\":0,\"divergences\":0,"
        "\"target_reconnects\":0,\"checkpoint_resumes\":1,"
        "\"payloads_adapted\":0,\"keys_rebuilt\":0,\"hash_field_ttls_dropped\":0,\"hash_fields_"
        "expired\":0,\"keys_type_unsupported\":0,"
        "\"target_moved\":4,\"target_ask\":0,\"target_tryagain\":0,\"target_masters_lost\":0,"
        "\"target_commands_resent\":0,\"commands_refused_cross_slot\":0,"
        "\"transactions_split\":1,\"source_moves_waited\":0,\"source_moves_wait_ms\":0,"
        "\"source_moves_given_up\":0,"
        "\"last_error\":\"restore key \\\"a\\\\b\\\" failed:\\u000a\\u0001 \xEF\xBF\xBD\"}\n");
    s.snapshotTotal = 20;
    // The comma is part of the searched text, so that 20 does not also match the start of a longer
    // number such as 200.
    EXPECT_NE(s.toJson().find("\"snapshot_bytes_total\":20,"), std::string::npos);
    s.sourceOffset = 150;
    s.lagBytes = 51;
    // Seconds are written with three decimals, so 2.5 is expected as 2.500. The 51 bytes are the
    // source offset 150 less the replOffset of 99.
    s.lagSeconds = 2.5;
    EXPECT_NE(s.toJson().find("\"source_offset\":150,\"lag_bytes\":51,\"lag_seconds\":2.500,"),
              std::string::npos);
}

// Declared differences: each counted, each named in the log with its key escaped, until a kind
// has named enough; then one line says the rest are only counted.
namespace {

// Counts matching lines, not occurrences: the comparison adds 1 at most once for each line,
// however often the text appears in it.
size_t linesWith(const std::string& log, const std::string& text) {
    size_t n = 0;
    std::stringstream ss(log);
    for (std::string l; std::getline(ss, l);) n += l.find(text) != std::string::npos;
    return n;
}

}  // namespace

TEST(QuorelStatsDeclared, CountedAndNamed) {
    Stats stats;
    StderrCapture capture;
    declareFieldTtlsDropped(stats, "h\n1", 3, "HSETEX");
    declareTypeLacking(stats, "vec", "vector set");
    declareCommandLacking(stats, "VADD", "vec");
    std::string log = capture.finish();
    // This counter grows by the number of fields, so one call for one key adds 3. The other two
    // grow by one for each call.
    EXPECT_EQ(stats.hashFieldTtlsDropped.load(), 3u);
    EXPECT_EQ(stats.keysTypeUnsupported.load(), 1u);
    EXPECT_EQ(stats.commandsUnsupported.load(), 1u);
    EXPECT_NE(log.find("difference declared: key \"h\\x0a1\" keeps 3 hash fields without expiry "
                       "(HSETEX)"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("difference declared: key \"vec\" is a vector set, a type the target lacks"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("difference declared: key \"vec\": VADD not applied"), std::string::npos)
        << log;
}

TEST(QuorelStatsDeclared, PastTheLimitOnlyCounted) {
    Stats stats;
    StderrCapture capture;
    // The same key is declared each time, and every call counts and uses up the limit: repeats are
    // not merged. The five calls past the limit raise the counter but name no key.
    for (uint64_t i = 0; i < kDeclaredNamed + 5; ++i) declareTypeLacking(stats, "k", "vector set");
    declareCommandLacking(stats, "VADD", "k");
    std::string log = capture.finish();
    EXPECT_EQ(stats.keysTypeUnsupported.load(), kDeclaredNamed + 5);
    EXPECT_EQ(linesWith(log, "is a vector set"), kDeclaredNamed);
    // Five calls go past the limit, yet the notice is expected once.
    EXPECT_EQ(linesWith(log, "further ones are only counted (keys_type_unsupported)"), 1u);
    EXPECT_EQ(linesWith(log, "VADD not applied"), 1u) << "each kind has a limit of its own";
}
