#pragma once

#include <string>
#include <vector>

#include "wire/command_args.h"

// Where a command of the source's stream goes on a cluster target, which holds every hash slot
// on one master only and refuses a command whose keys lie in several slots.
struct Route {
    enum class Kind {
        Keyed,       // parts: one command per slot, in the order of their first key
        Everywhere,  // every master (function libraries, scripts)
        Anywhere,    // any one master (PUBLISH reaches the whole cluster from there)
        Refused,     // reason says why
    };
    struct Part {
        int slot = 0;
        // The command as given, or only the arguments in argv: a piece of a split one.
        bool whole = true;
        CommandArgs argv = {};
    };
    Kind kind = Kind::Refused;
    std::vector<Part> parts;
    std::string reason;
};

// Routes argv by the hash slots of its keys; DEL, UNLINK, TOUCH, MSET and MSETNX (which only
// reaches the stream when it set every key) whose keys span slots are split per slot.
Route routeCommand(const CommandArgs& argv);
