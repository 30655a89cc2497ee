/*
 * Works out what MOVE, COPY with DB and SWAPDB mean once databases are filtered and renumbered.
 * planDbCommand() hands argv to one planner by name, which asks the KeyFilter whether each
 * database involved passes and what target number it maps to, then returns a plan. Call
 * namesDatabase() first: its argument counts are what let the planners index argv unchecked, and a
 * name other than MOVE or COPY is handled as SWAPDB. argv changes only where both databases pass,
 * source numbers giving way to target ones.
 */
#include "commands/db_commands.h"

#include <cctype>
#include <optional>
#include <string_view>

#include "numbers.h"

namespace {

DbCommandPlan plan(DbCommandPlan::Kind kind, int64_t db = 0, std::string key = {},
                   int64_t fromDb = 0) {
    DbCommandPlan p;
    p.kind = kind;
    p.db = db;
    p.key = std::move(key);
    p.fromDb = fromDb;
    return p;
}

// Only arg is folded to lower case, so word has to be given in lower case or it can never match.
bool is(std::string_view arg, std::string_view word) {
    if (arg.size() != word.size()) return false;
    for (size_t i = 0; i < arg.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(arg[i])) != word[i]) return false;
    }
    return true;
}

// Where COPY names its destination database: the index of the number after DB.
std::optional<size_t> copyDbArg(const CommandArgs& argv) {
    // Starts at 3 because argv[1] and argv[2] are key names, either of which could itself be
    // spelled "db".
    for (size_t i = 3; i + 1 < argv.size(); ++i)
        if (is(argv[i], "db")) return i + 1;
    return std::nullopt;
}

std::optional<int64_t> dbNumber(std::string_view arg) {
    auto n = parseInt64(arg);
    if (!n.ok() || n.value < 0) return std::nullopt;
    return n.value;
}

DbCommandPlan planMove(CommandArgs& argv, int64_t own, const KeyFilter& f) {
    auto other = dbNumber(argv[2]);
    if (!other) return plan(DbCommandPlan::Kind::Apply, f.targetDb(own));
    const std::string key(argv[1]);
    const bool ownIn = f.dbPasses(own), otherIn = f.dbPasses(*other);
    if (ownIn && otherIn) {
        // Both land in one target database: the key stays where it is there.
        if (f.targetDb(*other) == f.targetDb(own)) return plan(DbCommandPlan::Kind::Nothing);
        // With source database 0 mapped to 0 and 3 mapped to 5, MOVE k 3 goes out as MOVE k 5, run
        // in target database 0.
        argv.replace(2, std::to_string(f.targetDb(*other)));
        return plan(DbCommandPlan::Kind::Apply, f.targetDb(own));
    }
    if (ownIn) return plan(DbCommandPlan::Kind::Delete, f.targetDb(own), key);
    if (otherIn) return plan(DbCommandPlan::Kind::Fetch, f.targetDb(*other), key, *other);
    return plan(DbCommandPlan::Kind::Nothing);
}

DbCommandPlan planCopy(CommandArgs& argv, int64_t own, const KeyFilter& f) {
    auto at = copyDbArg(argv);
    auto other = at ? dbNumber(argv[*at]) : std::nullopt;
    if (!other) return plan(DbCommandPlan::Kind::Apply, f.targetDb(own));
    const bool ownIn = f.dbPasses(own), otherIn = f.dbPasses(*other);
    if (ownIn && otherIn) {
        // Unlike MOVE, this has no shortcut for two databases merged into one: COPY a b still has
        // to create b there.
        argv.replace(*at, std::to_string(f.targetDb(*other)));
        return plan(DbCommandPlan::Kind::Apply, f.targetDb(own));
    }
    // A copy into a database not copied changes nothing the copy holds.
    if (otherIn)
        return plan(DbCommandPlan::Kind::Fetch, f.targetDb(*other), std::string(argv[2]), *other);
    return plan(DbCommandPlan::Kind::Nothing);
}

DbCommandPlan planSwap(CommandArgs& argv, const KeyFilter& f) {
    auto a = dbNumber(argv[1]), b = dbNumber(argv[2]);
    if (!a || !b) return plan(DbCommandPlan::Kind::Apply, 0);
    const bool aIn = f.dbPasses(*a), bIn = f.dbPasses(*b);
    if (aIn && bIn) {
        // Two databases merged into one target database: their union stays the same.
        if (f.targetDb(*a) == f.targetDb(*b)) return plan(DbCommandPlan::Kind::Nothing);
        argv.replace(1, std::to_string(f.targetDb(*a)));
        argv.replace(2, std::to_string(f.targetDb(*b)));
        return plan(DbCommandPlan::Kind::Apply, f.targetDb(*a));
    }
    if (!aIn && !bIn) return plan(DbCommandPlan::Kind::Nothing);
    // Exactly one of the two passes here. For SWAPDB 0 4 with only 0 copied, in is 0 and out is 4;
    // the swap replaced the whole of database 0, so neither a Delete nor a Fetch of one key could
    // follow it.
    const int64_t in = aIn ? *a : *b, out = aIn ? *b : *a;
    DbCommandPlan p = plan(DbCommandPlan::Kind::Diverges, f.targetDb(in));
    p.why = "SWAPDB " + std::to_string(*a) + " " + std::to_string(*b) + ": the source's database " +
            std::to_string(in) + " now holds what its database " + std::to_string(out) +
            ", which is not copied, held; the target's database " + std::to_string(f.targetDb(in)) +
            " keeps the old contents. Copy again (a new run with --rewrite) once the source "
            "is as it should be";
    return p;
}

}  // namespace

bool namesDatabase(const CommandArgs& argv) {
    if (argv.size() == 3 && (is(argv[0], "move") || is(argv[0], "swapdb"))) return true;
    return argv.size() >= 5 && is(argv[0], "copy") && copyDbArg(argv).has_value();
}

DbCommandPlan planDbCommand(CommandArgs& argv, int64_t sourceDb, const KeyFilter& filter) {
    if (is(argv[0], "move")) return planMove(argv, sourceDb, filter);
    if (is(argv[0], "copy")) return planCopy(argv, sourceDb, filter);
    return planSwap(argv, filter);
}
