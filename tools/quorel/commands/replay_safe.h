#pragma once

#include "wire/command_args.h"

// True for a command of the source's stream that leaves the same result when applied again,
// in order, after later commands were applied too: it writes what it names without reading it
// (SET without conditions or relative expiry, DEL, HSET, SADD, ZADD with plain scores,
// PEXPIREAT, …). Such a command needs no checkpoint of its own: a resume that sends it once
// more changes nothing. Anything else (INCR, LPUSH, APPEND, RENAME, SET NX, …) is false.
bool replaySafe(const CommandArgs& argv);
