#include "status/stats.h"

#include <gtest/gtest.h>

#include <string>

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
        "\"repl_offset\":99,"
        "\"source_offset\":null,\"lag_bytes\":null,\"lag_seconds\":null,"
        "\"source_reconnects\":0,\"source_continuations\":2,\"source_full_resyncs\":0,"
        "\"target_reconnects\":0,\"checkpoint_resumes\":1,"
        "\"payloads_adapted\":0,\"keys_rebuilt\":0,\"hash_field_ttls_dropped\":0,\"hash_fields_"
        "expired\":0,"
        "\"target_moved\":4,\"target_ask\":0,\"target_tryagain\":0,\"target_masters_lost\":0,"
        "\"target_commands_resent\":0,\"commands_refused_cross_slot\":0,"
        "\"transactions_split\":1,"
        "\"last_error\":\"restore key \\\"a\\\\b\\\" failed:\\u000a\\u0001 \xEF\xBF\xBD\"}\n");
    s.snapshotTotal = 20;
    EXPECT_NE(s.toJson().find("\"snapshot_bytes_total\":20,"), std::string::npos);
    s.sourceOffset = 150;
    s.lagBytes = 51;
    s.lagSeconds = 2.5;
    EXPECT_NE(s.toJson().find("\"source_offset\":150,\"lag_bytes\":51,\"lag_seconds\":2.500,"),
              std::string::npos);
}
