/*
 * Checks the two forms a verify result is reported in, both fed from one sample of 25 differing
 * keys. The text form gives a summary and at most 20 keys, in plain ASCII; the JSON form is
 * written to a file, read back and must hold every key. Neither may contain the sync-done marker
 * verbatim, even when a key is named exactly like it.
 */
#include "verify/diff_report.h"

#include <gtest/gtest.h>

#include <string>

#include "escape.h"
#include "support/proc.h"
#include "sync_contract.h"

namespace {

// Three of the 25 entries are changed to missing, expiry and extra, which leaves the 22 value
// differences the summaries expect.
VerifyResult sample() {
    VerifyResult r;
    r.sources = {"127.0.0.1:7000", "127.0.0.1:7001"};
    r.target = "127.0.0.1:6379";
    r.keysChecked = 1000;
    r.seconds = 0.5;
    r.differingPerRound = {30, 25};
    // The index fixes source and database: entry 4 belongs to source 0 and database 1, entry 6 to
    // source 0 and database 0.
    for (int i = 0; i < 25; ++i)
        r.diffs.push_back({static_cast<uint32_t>(i % 2),
                           i % 3,
                           std::string("key:") + std::to_string(i),
                           {DiffKind::Value, "list element 3 differs"}});
    // The explicit length keeps the bytes after the embedded NUL, which would otherwise end the
    // string at "bad".
    r.diffs[0].key = std::string("bad\0\xff\n", 6);
    r.diffs[0].diff = {DiffKind::Missing, "missing on target"};
    r.diffs[1].key = kSyncDoneMarker;
    r.diffs[2].key = "caf\xc3\xa9";
    r.diffs[2].diff = {DiffKind::Expiry, "ttl 5000 vs none"};
    r.diffs[4].diff = {DiffKind::Value, "set member \"\\x01\" missing on target"};
    r.diffs[6].diff = {DiffKind::Extra, "only on the target"};
    r.extrasChecked = true;
    r.targetKeysRead = 1003;
    return r;
}

}  // namespace

TEST(QuorelDiffReport, TextLinesAreEscapedAndCapped) {
    VerifyResult r = sample();
    auto lines = reportLines(r);
    // The summary, 20 keys and the line counting the 5 left out.
    ASSERT_EQ(lines.size(), 1u + 20 + 1);
    EXPECT_EQ(lines[0],
              "verify: 1000 keys checked in 0.5 s, 2000 keys/s, 1003 target keys read, 2 "
              "round(s): 25 keys differ (missing 1, type 0, value 22, expiry 1, unreadable 0, "
              "extra 1)");
    // Entry i is printed at lines[i + 1], after the summary.
    EXPECT_EQ(lines[1], "  127.0.0.1:7000 db 0 \"bad\\x00\\xff\\x0a\" missing: missing on target");
    EXPECT_EQ(lines[3], "  127.0.0.1:7000 db 2 \"caf\\xc3\\xa9\" expiry: ttl 5000 vs none");
    EXPECT_EQ(lines[7], "  127.0.0.1:7000 db 0 \"key:6\" extra: only on the target");
    EXPECT_EQ(lines.back(), "  ... and 5 more");
    for (const auto& l : lines) {
        EXPECT_EQ(l.find(kSyncDoneMarker), std::string::npos) << l;
        for (unsigned char ch : l) EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << l;
    }
    EXPECT_NE(lines[2].find(printable(kSyncDoneMarker)), std::string::npos) << lines[2];
    // Reasons are escaped where they are made; the report does not escape them twice.
    EXPECT_EQ(lines[5],
              "  127.0.0.1:7000 db 1 \"key:4\" value: set member \"\\x01\" missing on target");

    // With no differences the summary stands alone, without key lines or a count of further ones.
    VerifyResult one;
    one.sources = {"127.0.0.1:7000"};
    one.keysChecked = 3;
    one.differingPerRound = {0};
    lines = reportLines(one);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("the target holds every key as the source does"), std::string::npos);
    // Only the spaces inside the marker are escaped; the one after x stays.
    EXPECT_EQ(markerFree(std::string("x ") + kSyncDoneMarker), "x sync\\x20rdb\\x20done");
}

TEST(QuorelDiffReport, JsonHoldsEveryKey) {
    TempDir dir;
    const std::string path = dir.path() + "/r.json";
    VerifyResult r = sample();
    // An Error tests false on success.
    ASSERT_FALSE(writeJsonReport(r, path));
    std::string json = readText(path);
    EXPECT_EQ(json.rfind("{\"equal\":false,\"sources\":[\"127.0.0.1:7000\",\"127.0.0.1:7001\"],"
                         "\"target\":\"127.0.0.1:6379\",\"keys_checked\":1000,"
                         "\"target_keys_read\":1003,",
                         0),
              0u)
        << json;
    EXPECT_NE(json.find("\"differing_per_round\":[30,25],\"counts\":{\"missing\":1,\"type\":0,"
                        "\"value\":22,\"expiry\":1,\"unreadable\":0,\"extra\":1},"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("{\"source\":\"127.0.0.1:7000\",\"db\":0,\"key\":\"bad\\u0000\xEF\xBF\xBD"
                        "\\u000a\",\"kind\":\"missing\",\"reason\":\"missing on target\"}"),
              std::string::npos)
        << json;
    // Valid UTF-8 passes through unchanged, unlike in the text form.
    EXPECT_NE(json.find("\"key\":\"caf\xc3\xa9\""), std::string::npos);
    EXPECT_NE(json.find("\"key\":\"sync\\u0020rdb\\u0020done\""), std::string::npos);
    EXPECT_EQ(json.find(kSyncDoneMarker), std::string::npos);
    EXPECT_NE(json.find("\"key\":\"key:24\""), std::string::npos) << "every key, not 20";
    EXPECT_EQ(json.substr(json.size() - 3), "]}\n");

    // The parent directory does not exist, so opening fails and the error names the path.
    Error e = writeJsonReport(r, dir.path() + "/no/such/dir/r.json");
    EXPECT_EQ(e.msg.rfind("open " + dir.path() + "/no/such/dir/r.json: ", 0), 0u) << e.msg;
}
