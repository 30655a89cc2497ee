#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "result.h"

// Values rewritten in a type another format has, with the same content. Each takes a complete,
// checked DUMP payload and gives the new value led by its type byte, footer not yet added.

// A packed set (7.2 on) as a plain set.
[[nodiscard]] Result<std::string> setAsPlainSet(std::string_view payload);

// A third-form stream (7.2 on) in the second form: without the consumers' active times.
[[nodiscard]] Result<std::string> streamInSecondForm(std::string_view payload);

// A hash with field expiry, of either family, in the form format targetVersion holds: Valkey's
// own for a Valkey format, Redis's table form for Redis 7.4 on, and a plain hash without the
// expiries for a format that has no field expiry (or once no field with one is left). Fields
// whose expiry had passed at nowMs are left out.
struct RewrittenHash {
    std::string value;
    uint64_t fields = 0;       // fields kept
    uint64_t ttlsDropped = 0;  // fields kept without their expiry
    uint64_t expired = 0;      // fields left out
};
[[nodiscard]] Result<RewrittenHash> hashForFormat(std::string_view payload, int targetVersion,
                                                  int64_t nowMs);

// The module type name (nine characters) of a module value's payload; empty for any other.
std::string moduleTypeOf(std::string_view payload);
