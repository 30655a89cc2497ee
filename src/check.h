#pragma once

#include <string_view>

#include "cli.h"
#include "context.h"
#include "result.h"

// Validates options in a fixed order, makes log and pid directories, rewrites --logfile and
// --pidfile, sets baseHttpPort and loads the mapping file. Stops at the first bad value and
// returns its message, which ends the run.
[[nodiscard]] Error checkParamErr(ParamMap& paramMaps, Context& ctx);
// Fills fromMap from the mapping file's text; malformed fields are logged and skipped.
void loadFromMap(std::string_view content, Context& ctx);
