#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "result.h"
#include "snapshot/value_sink.h"

// A DUMP payload is the value's type byte and bytes as a snapshot holds them, then this
// footer: the snapshot format version (2 bytes, little-endian) and the CRC-64 of everything
// before the checksum (8 bytes, little-endian).
constexpr size_t kDumpFooterBytes = 10;

// Appends the footer for the given format version to a payload holding type byte and value.
// A target refuses versions newer than its own, so a payload meant for an older target can
// carry that target's version once its value uses only types the target knows.
void appendDumpFooter(std::string& payload, int version);

// The format version in a payload's footer, 0 for a payload too short to have one.
int dumpFooterVersion(std::string_view payload);

// Checks a payload's length, footer version (one of the formats the tool reads) and checksum;
// version, when given, receives the footer's version.
[[nodiscard]] Error checkDumpPayload(std::string_view payload, int* version = nullptr);

// The type a payload's value has, as rdb_format.h numbers them (its footer's format tells how to
// read its type byte); none for a payload too short or a byte its format has no type for.
std::optional<uint8_t> dumpValueType(std::string_view payload);

// Checks a payload, then decodes its value into sink with the snapshot value decoder. Bytes
// between the end of the value and the footer are an error.
[[nodiscard]] Error decodeDumpPayload(std::string_view payload, ValueSink& sink);

// For a payload holding a plain string (in any of its stored forms: integer, plain or
// compressed) no longer than maxBytes, its bytes into out; which of the three the payload holds
// otherwise, with a string's length in *length. The checksum is not checked again: the caller
// built the payload from bytes already checked.
enum class PlainString { Read, TooLong, Not };
[[nodiscard]] Result<PlainString> dumpedString(std::string_view payload, std::string& out,
                                               uint64_t maxBytes = UINT64_MAX,
                                               uint64_t* length = nullptr);
