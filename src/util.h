#pragma once

#include <string>
#include <string_view>

#include "result.h"

// Makes sure the directory of a log or pid path exists; returns the path to use.
// A path ending in "/" gets defaultName appended.
Result<std::string> handleFile(const std::string& path, std::string_view defaultName);
// mkdir -p with mode 0755 (less umask); an existing directory counts as made.
[[nodiscard]] Error mkdirAll(const std::string& dir);
// True unless stat(2) on the name fails with ENOENT.
bool checkFileIsExist(const std::string& filename);
// Whole-file read.
Result<std::string> readFile(const std::string& path);
