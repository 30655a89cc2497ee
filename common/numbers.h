#pragma once

#include <cstdint>
#include <string_view>

#include "result.h"

// Signed 64-bit decimal: optional sign, digits only. Errors name the text and say
// whether its syntax or its range was wrong.
Result<int64_t> parseInt64(std::string_view s);
// parseInt64, then the range [min, max].
Result<int64_t> parseInt(std::string_view s, int64_t min, int64_t max);
// Unsigned 16-bit decimal: digits only, no sign.
Result<uint16_t> parseUint16(std::string_view s);
