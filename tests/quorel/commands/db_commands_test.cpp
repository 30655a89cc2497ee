/*
 * Checks the commands that name a database in their arguments, MOVE, SWAPDB and COPY with DB, when
 * only some databases are copied or their numbers change. namesDatabase() picks these commands
 * out, and planDbCommand() then decides what the target gets: the command itself, a delete, a
 * value read from the source, a reported divergence or nothing. The plan depends on the database
 * the command ran in, the one it names and the KeyFilter built from the options.
 */
#include "commands/db_commands.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// No filterdb means every source database is copied; no targetdb means each keeps its own number.
SyncOptions mapping(std::optional<int64_t> filterdb, std::optional<int64_t> targetdb) {
    SyncOptions o;
    o.filterdb = filterdb;
    o.targetdb = targetdb;
    return o;
}

std::string words(const CommandArgs& argv) {
    std::string s;
    for (size_t i = 0; i < argv.size(); ++i) {
        if (i) s += ' ';
        s.append(argv[i]);
    }
    return s;
}

}  // namespace

// COPY counts only when DB is among its options, in any letter case, and a MOVE without its
// database number doesn't count.
TEST(QuorelDbCommands, WhichNameADatabase) {
    struct Case {
        CommandArgs argv;
        bool names;
    } cases[] = {
        {{"MOVE", "k", "2"}, true},
        {{"move", "k", "2"}, true},
        {{"SWAPDB", "0", "1"}, true},
        {{"COPY", "a", "b", "DB", "3"}, true},
        {{"COPY", "a", "b", "REPLACE", "db", "3"}, true},
        {{"COPY", "a", "b"}, false},
        {{"COPY", "a", "b", "REPLACE"}, false},
        {{"SET", "k", "2"}, false},
        {{"MOVE", "k"}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(namesDatabase(c.argv), c.names) << words(c.argv);
}

// Run in source database own, under --filterdb/--targetdb: each command as the target gets it.
TEST(QuorelDbCommands, MappedLikeTheCommandsOwn) {
    using K = DbCommandPlan::Kind;
    // In turn: database 0 alone, written to 5; database 0 alone under its own number; all
    // databases merged into 5.
    const SyncOptions only0to5 = mapping(0, 5), only0 = mapping(0, std::nullopt),
                      all5 = mapping(std::nullopt, 5);
    struct Case {
        const char* name;
        SyncOptions o;
        CommandArgs argv;
        // The source database the command ran in. With only0to5, "MOVE m 2" run in 0 takes m out
        // of the copy, so it becomes a delete of m in the target's database 5.
        int64_t own;
        K kind;
        // The target's database to act in, already mapped. It isn't compared for Nothing, where
        // the rows just hold 0.
        int64_t db;
        // The database argument is mapped as well: under all5, "COPY c c2 DB 3" becomes "COPY c c2
        // DB 5".
        std::string argvAfter;  // for Apply
        // The key to delete or to read. For COPY it is the destination, c2, since that is the key
        // the target has to receive.
        std::string key = {};
        // The source database to read from, which is where the key is after the command: "MOVE m
        // 0" run in 3 is read from 0 and written to 5.
        int64_t fromDb = 0;
    } cases[] = {
        {"MOVE out of the copy: a delete", only0to5, {"MOVE", "m", "2"}, 0, K::Delete, 5, "", "m"},
        {"MOVE into the copy: its value read",
         only0to5,
         {"MOVE", "m", "0"},
         3,
         K::Fetch,
         5,
         "",
         "m",
         0},
        {"MOVE outside the copy", only0to5, {"MOVE", "m", "4"}, 3, K::Nothing, 0, ""},
        {"MOVE with both in one target database", all5, {"MOVE", "m", "2"}, 0, K::Nothing, 0, ""},
        {"MOVE with both copied as they are",
         mapping(std::nullopt, std::nullopt),
         {"MOVE", "m", "2"},
         0,
         K::Apply,
         0,
         "MOVE m 2"},
        {"COPY DB out of the copy: nothing",
         only0to5,
         {"COPY", "c", "c2", "DB", "3"},
         0,
         K::Nothing,
         0,
         ""},
        {"COPY DB into the copy: the copy read",
         only0to5,
         {"COPY", "c", "c2", "DB", "0", "REPLACE"},
         3,
         K::Fetch,
         5,
         "",
         "c2",
         0},
        {"COPY DB within the copy, mapped",
         all5,
         {"COPY", "c", "c2", "DB", "3"},
         0,
         K::Apply,
         5,
         "COPY c c2 DB 5"},
        {"COPY DB within a filter without a mapping",
         only0,
         {"COPY", "c", "c2", "db", "0"},
         0,
         K::Apply,
         0,
         "COPY c c2 db 0"},
        {"SWAPDB with a side outside: a divergence",
         only0to5,
         {"SWAPDB", "0", "1"},
         0,
         K::Diverges,
         5,
         ""},
        {"SWAPDB outside the copy", only0to5, {"SWAPDB", "2", "1"}, 0, K::Nothing, 0, ""},
        {"SWAPDB of two databases merged into one",
         all5,
         {"SWAPDB", "0", "1"},
         0,
         K::Nothing,
         0,
         ""},
        {"a MOVE of no database number, for the target to refuse",
         only0to5,
         {"MOVE", "m", "x"},
         0,
         K::Apply,
         5,
         "MOVE m x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KeyFilter f(c.o);
        // planDbCommand() may rewrite the words in place, so it gets a copy and the row stays as
        // written.
        CommandArgs argv = c.argv;
        DbCommandPlan p = planDbCommand(argv, c.own, f);
        EXPECT_EQ(p.kind, c.kind);
        if (c.kind == K::Nothing) continue;
        EXPECT_EQ(p.db, c.db);
        if (c.kind == K::Apply) {
            EXPECT_EQ(words(argv), c.argvAfter);
        }
        if (c.kind == K::Delete || c.kind == K::Fetch) {
            EXPECT_EQ(p.key, c.key);
        }
        if (c.kind == K::Fetch) {
            EXPECT_EQ(p.fromDb, c.fromDb);
        }
        if (c.kind == K::Diverges) {
            // The explanation must name the target's database that no longer matches, 5 in the
            // only Diverges row.
            EXPECT_NE(p.why.find("target's database 5"), std::string::npos);
        }
    }
}
