#pragma once

#include <cstdint>
#include <string_view>

struct Stats;

// The differences the tool declares because the target cannot hold what the source has: each
// is counted in /stats and named in a line starting "difference declared: key ...", up to
// kDeclaredNamed lines of each kind; past that they are only counted, which one line says.
constexpr uint64_t kDeclaredNamed = 1000;

// fields of a hash went without their expiry (hash_field_ttls_dropped); how says by what, a
// snapshot value or a command of the stream.
void declareFieldTtlsDropped(Stats& stats, std::string_view key, uint64_t fields,
                             std::string_view how);
// A value of a type the target lacks was not copied (keys_type_unsupported).
void declareTypeLacking(Stats& stats, std::string_view key, std::string_view type);
// A command of the stream the target lacks, with no rewrite into commands it has, was not
// applied (commands_unsupported); key is its first key, empty for none.
void declareCommandLacking(Stats& stats, std::string_view command, std::string_view key);
