#pragma once

#include <cstdint>
#include <string>

#include "keys/key_filter.h"
#include "wire/command_args.h"

// True for a command that names a database besides the one it runs in: MOVE, COPY with DB,
// SWAPDB.
bool namesDatabase(const CommandArgs& argv);

// What a command that names a database becomes for the databases a copy takes, where the copy
// filters or maps them: the other database mapped like the command's own, or what the command
// means for the databases copied.
struct DbCommandPlan {
    enum class Kind {
        Apply,     // argv (rewritten where needed) in target database db
        Delete,    // key left the databases copied: delete it in target database db
        Fetch,     // key came into them: its value in source database fromDb goes to db
        Nothing,   // no effect on the databases copied
        Diverges,  // an effect no command can give the target: why says it
    };
    Kind kind = Kind::Apply;
    int64_t db = 0;
    std::string key;
    int64_t fromDb = 0;
    std::string why;
};

// The plan for argv, a command namesDatabase() is true for, run in source database sourceDb;
// argv is rewritten for Apply. A command of a wrong form is applied as it stands, for the
// target to refuse as the source would have.
DbCommandPlan planDbCommand(CommandArgs& argv, int64_t sourceDb, const KeyFilter& filter);
