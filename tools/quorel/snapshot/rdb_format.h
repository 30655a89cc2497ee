#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The snapshot formats and whose they are. Redis numbers its formats 1 to 12 under the REDIS
// signature; Valkey writes Redis's up to 11 and numbers its own from 80 under the VALKEY
// signature, leaving 12 to 79 to Redis. A DUMP payload carries only the number, which so also
// tells whose format it is, and so whose type numbers its type byte uses.
constexpr int kRdbNewestRedis = 12;
constexpr int kRdbNewestValkey = 80;
// A Valkey source writes a replica the newest format of the release the replica announces.
constexpr std::string_view kValkeyReleaseRead = "9.0.0";

// True for Valkey's own formats (80 on).
bool isValkeyFormat(int version);
// True for the formats this tool reads: Redis's 1 to 12, Valkey's 80.
bool readableFormat(int version);
// What the tool reads, for messages: "Redis formats 1-12 and Valkey format 80".
std::string readableFormats();

// The type a value's type byte stands for in format version, in the numbering of the RdbType
// enum (value_walker.h): Redis's own numbers, and for Valkey's types past Redis 7.2's values of
// their own. None for a byte that is no value type in that format.
std::optional<uint8_t> valueTypeIn(uint8_t byte, int version);
// The byte that stands for type in the format of its family.
uint8_t typeByteOf(uint8_t type);

// The oldest format of its family that has the type; 0 for none.
int firstVersionWithType(uint8_t type);
// True when format version holds values of the type as they are.
bool formatHasType(int version, uint8_t type);
// True when a server whose own format is reader loads what was written in format written.
bool formatReads(int reader, int written);
// True when values in format version can carry hash field expiry (Redis 7.4 on, Valkey 9 on).
bool formatHasFieldExpiry(int version);

// The snapshot format a server writes, from its engine ("redis", "valkey"; empty is Redis) and
// release ("7.4.1"); 0 when the release is not one we know.
int rdbVersionOfServer(std::string_view engine, std::string_view release);

// A release as major * 100 + minor ("7.4.1" is 704); 0 for text that does not start with a
// major and a minor number.
int releaseNumber(std::string_view release);
