// Declared differences: each counted, each named in the log with its key escaped, until a kind
// has named enough; then one line says the rest are only counted.

#include "status/declared.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "status/stats.h"
#include "support/stderr_capture.h"

namespace {

// Counts matching lines, not occurrences: a line holding the text twice adds one.
size_t linesWith(const std::string& log, const std::string& text) {
    size_t n = 0;
    std::stringstream ss(log);
    for (std::string l; std::getline(ss, l);) n += l.find(text) != std::string::npos;
    return n;
}

}  // namespace

// The newline in the first key must reach the log as \x0a, which keeps the entry on one line.
TEST(QuorelDeclared, CountedAndNamed) {
    Stats stats;
    StderrCapture capture;
    // This counter grows by the number of fields, here 3, while the two calls below add one each.
    declareFieldTtlsDropped(stats, "h\n1", 3, "HSETEX");
    declareTypeLacking(stats, "vec", "vector set");
    declareCommandLacking(stats, "VADD", "vec");
    std::string log = capture.finish();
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

// Repeats one key on purpose: each call counts again, so the limit applies to calls and not to
// distinct keys.
TEST(QuorelDeclared, PastTheLimitOnlyCounted) {
    Stats stats;
    StderrCapture capture;
    // Five calls past the limit: all are counted, kDeclaredNamed are named, and the closing notice
    // appears once, not five times.
    for (uint64_t i = 0; i < kDeclaredNamed + 5; ++i) declareTypeLacking(stats, "k", "vector set");
    // Comes after the type limit is used up, so being named here shows that the two kinds do not
    // share it.
    declareCommandLacking(stats, "VADD", "k");
    std::string log = capture.finish();
    EXPECT_EQ(stats.keysTypeUnsupported.load(), kDeclaredNamed + 5);
    EXPECT_EQ(linesWith(log, "is a vector set"), kDeclaredNamed);
    EXPECT_EQ(linesWith(log, "further ones are only counted (keys_type_unsupported)"), 1u);
    EXPECT_EQ(linesWith(log, "VADD not applied"), 1u) << "each kind has a limit of its own";
}
