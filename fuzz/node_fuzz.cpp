// Build: CC=clang CXX=clang++ cmake -S . -B build-fuzz -DSHARDHERD_FUZZ=ON
// -DCMAKE_BUILD_TYPE=RelWithDebInfo
//        cmake --build build-fuzz --target node_fuzz
// Run:   build-fuzz/node_fuzz -max_total_time=180 fuzz/corpus/node
// Run with -close_fd_mask=2: the parser logs every bad line, and the log goes to fd 2.

#include "node.h"

#include "text.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view table(reinterpret_cast<const char*>(data), size);
    // The line parser's in-place split must agree with the general white-space split.
    for (const std::string& line : splitAll(table, '\n')) {
        std::vector<std::string> fields = splitFields(line);
        auto node = NewNodeByLine(line);
        if ((node == nullptr) != (fields.size() < 8)) __builtin_trap();
        if (node &&
            (node->Id != fields[0] || node->Flags != fields[2] || node->State != fields[7])) {
            __builtin_trap();
        }
    }
    auto root = BuildNodeTreeByLines(table);
    bool full = root->CheckSlotRange();
    // Tree invariants that must hold for any input.
    for (const auto& master : root->Children) {
        if (master->MasterId != "-") __builtin_trap();
        for (const auto& slave : master->Children) {
            if (slave->MasterId != master->Id || slave->SlotRange != master->SlotRange) {
                __builtin_trap();
            }
        }
    }
    if (full && root->Children.empty()) __builtin_trap();
    // The role lists: the slave list is refused exactly when some master has no slave.
    if (root->listMasterAddr().size() != root->Children.size()) __builtin_trap();
    bool everyMasterHasSlave = true;
    for (const auto& master : root->Children) everyMasterHasSlave &= !master->Children.empty();
    auto slaves = root->listSlaveAddr();
    if (slaves.ok() != everyMasterHasSlave) __builtin_trap();
    if (slaves.ok() && slaves.value.size() != root->Children.size()) __builtin_trap();
    return 0;
}
