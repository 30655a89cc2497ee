#include "wire/command_args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "resp.h"
#include "source/replica.h"
#include "support/alloc_watch.h"
#include "wire/netio.h"

namespace {

using V = std::vector<std::string>;

// The bytes of a socket that hands them over in one piece.
class StringInput : public InputStream {
  public:
    explicit StringInput(std::string data) : data_(std::move(data)) {}
    Result<size_t> readSome(char* buf, size_t n) override {
        size_t take = std::min(n, data_.size() - at_);
        std::copy_n(data_.data() + at_, take, buf);
        at_ += take;
        return {take, {}};
    }

  private:
    std::string data_;
    size_t at_ = 0;
};

}  // namespace

// Encoded as every other command of the tool, whatever the arguments hold, and as long as
// encodedSize() says.
TEST(QuorelCommandArgs, EncodesAsServersRead) {
    const V cases[] = {
        {"PING"},
        {"SET", "k", ""},
        {"SET", "k\r\n", std::string("\0\r\n$3", 5)},
        {"RPUSH", "l", std::string(12345, 'x'), "", "", "y"},
        V(1000, ""),
    };
    for (const V& c : cases) {
        CommandArgs args(c);
        ASSERT_EQ(args.size(), c.size());
        for (size_t i = 0; i < c.size(); ++i) EXPECT_EQ(args[i], c[i]);
        std::string got = "prefix";
        appendEncodedArgs(got, args);
        EXPECT_EQ(got, "prefix" + encodeCommand(std::vector<std::string_view>(c.begin(), c.end())));
        EXPECT_EQ(encodedSize(args), got.size() - 6);
    }
}

TEST(QuorelCommandArgs, KeepsAndReplaces) {
    struct Case {
        V in;
        std::vector<bool> keep;
        V want;
    } keeps[] = {
        {{"DEL", "a", "bb", "ccc"}, {true, false, true, false}, {"DEL", "bb"}},
        {{"DEL", "a", "bb", "ccc"}, {true, true, true, true}, {"DEL", "a", "bb", "ccc"}},
        {{"MSET", "", "1", "k", ""}, {true, false, false, true, true}, {"MSET", "k", ""}},
        // Arguments past the mask are dropped.
        {{"DEL", "a", "b"}, {true, true}, {"DEL", "a"}},
    };
    for (const auto& c : keeps) {
        CommandArgs args(c.in);
        args.keepOnly(c.keep);
        EXPECT_EQ(args.strings(), c.want);
        EXPECT_EQ(args, CommandArgs(c.want));
    }
    CommandArgs r{"RESTORE", "k", "0", "payload", "ABSTTL"};
    r.replace(3, std::string(100, 'p'));
    EXPECT_EQ(r.strings(), (V{"RESTORE", "k", "0", std::string(100, 'p'), "ABSTTL"}));
    r.replace(0, "");
    EXPECT_EQ(r[0], "");
    EXPECT_EQ(r[1], "k");
}

// A command of a million empty arguments (6 MB on the wire) is read into 4 bytes an argument,
// within twice its wire size while the index grows; a heap string for each would take over 32.
TEST(QuorelCommandArgs, ReadCostsAboutItsWireSize) {
    constexpr size_t kArgs = 1'000'000;
    // Built piecewise: g++ 12 warns falsely on a literal added to a temporary.
    std::string wire = "*";
    wire += std::to_string(kArgs + 2);
    wire += "\r\n$5\r\nRPUSH\r\n$1\r\nl\r\n";
    for (size_t i = 0; i < kArgs; ++i) wire += "$0\r\n\r\n";
    const size_t wireBytes = wire.size();
    StringInput in(std::move(wire));
    BufferedReader r(&in, "source");
    CommandArgs argv;
    int64_t peak = 0;
    {
        AllocWatch watch;
        ASSERT_FALSE(readCommand(r, argv));
        peak = watch.peakBytes();
    }
    ASSERT_EQ(argv.size(), kArgs + 2);
    EXPECT_EQ(argv[0], "RPUSH");
    EXPECT_EQ(argv[kArgs + 1], "");
    EXPECT_LT(peak, 2 * static_cast<int64_t>(wireBytes)) << "wire " << wireBytes;
    // What it held goes back once the next command is read.
    StringInput next("*1\r\n$4\r\nPING\r\n");
    BufferedReader r2(&next, "source");
    ASSERT_FALSE(readCommand(r2, argv));
    EXPECT_LT(argv.argCapacity(), 100000u);
}
