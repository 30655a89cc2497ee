#pragma once

#include <string>
#include <vector>

// `quorel cutover` with the words after "cutover": the moment of truth of a migration. Finds the
// source masters (every master of the cluster with --cluster), checks that each has a live copy
// into the target, pauses their writes (CLIENT PAUSE … WRITE, --pause seconds), waits until the
// target's checkpoints show each master's stream applied up to its offset, and compares the
// target with the sources as `quorel verify` does. Then one line on standard output says "cut
// over now" and how long the pause still holds: exit status 0. Any failure unpauses the sources
// at once and ends with one line naming the shard and the reason: status 1; a usage error: 2.
int runCutoverCommand(const std::vector<std::string>& args);
