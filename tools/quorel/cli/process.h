#pragma once

#include <string>

#include "fd.h"
#include "result.h"

// What the tool does to its own process: one tool per pid file, and no secrets on show.

// Opens (or creates) the pid file without following a symbolic link, takes an exclusive lock
// on it and only then writes this process's pid into it. The lock lasts as long as the
// descriptor, so the caller keeps it for the process's life. While another process holds the
// lock, the error names that process's pid.
Result<Fd> lockPidFile(const std::string& path);

// Overwrites the values of the secret options in the process's own argument vector, so that
// the process list shows "--password=********": at most eight stars, the rest NUL bytes.
void maskSecretArgs(int argc, char** argv);
