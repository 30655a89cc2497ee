/*
 * Maps servers to snapshot formats, and formats to the value types they hold and the readers that
 * accept them. The functions keep no state and work on plain numbers, with 0 for unknown. Redis's
 * and Valkey's formats share one number line, Valkey's at the upper end, so the comparisons mostly
 * split on isValkeyFormat first.
 */
#include "snapshot/rdb_format.h"

#include <charconv>

#include "snapshot/value_walker.h"

namespace {

// Valkey's formats hold Redis's types up to this one, then types of their own.
constexpr uint8_t kLastSharedType = kRdbStreamListpacks3;
// The Valkey type byte of its hash with field expiry.
constexpr uint8_t kValkeyHash2Byte = 22;

// Tested from the newest down, so a release between two steps gets the older format: 6.2 is 602
// and gives 9. Releases after 7.4 also give 12.
int redisRelease(int release) {
    if (release >= 704) return 12;
    if (release >= 702) return 11;
    if (release >= 700) return 10;
    if (release >= 500) return 9;
    if (release >= 400) return 8;
    if (release >= 302) return 7;
    if (release >= 206) return 6;
    return 0;
}

// Valkey began at 7.2, in Redis 7.2's format.
int valkeyRelease(int release) {
    if (release >= 900) return kRdbNewestValkey;
    if (release >= 702) return 11;
    return 0;
}

}  // namespace

// Only major and minor count: "7.2.4" gives 702. A text without a dot and a number after it, such
// as "7", gives 0, which ends up as an unknown format.
int releaseNumber(std::string_view release) {
    int major = 0, minor = 0;
    const char* end = release.data() + release.size();
    auto [p, ec] = std::from_chars(release.data(), end, major);
    if (ec != std::errc() || p == end || *p != '.') return 0;
    if (std::from_chars(p + 1, end, minor).ec != std::errc()) return 0;
    return major * 100 + minor;
}

bool isValkeyFormat(int version) {
    return version >= kRdbNewestValkey;
}

bool readableFormat(int version) {
    return (version >= 1 && version <= kRdbNewestRedis) || version == kRdbNewestValkey;
}

std::string readableFormats() {
    return "Redis formats 1-" + std::to_string(kRdbNewestRedis) + " and Valkey format " +
           std::to_string(kRdbNewestValkey);
}

std::optional<uint8_t> valueTypeIn(uint8_t byte, int version) {
    if (byte == 8) return std::nullopt;
    if (!isValkeyFormat(version)) {
        if (byte <= kRdbHashListpackEx) return byte;
        return std::nullopt;
    }
    if (byte <= kLastSharedType) return byte;
    // The byte alone does not identify this type, as Redis's formats number their later types on
    // their own, so a distinct constant is returned; typeByteOf turns it back for writing.
    if (byte == kValkeyHash2Byte) return kRdbValkeyHash2;
    return std::nullopt;
}

uint8_t typeByteOf(uint8_t type) {
    return type == kRdbValkeyHash2 ? kValkeyHash2Byte : type;
}

int firstVersionWithType(uint8_t type) {
    if (type <= kRdbHash) return 1;
    if (type == kRdbZset2 || type == kRdbModule || type == kRdbModule2) return 8;
    if (type >= kRdbHashZipmap && type <= kRdbZsetZiplist) return 2;
    if (type == kRdbHashZiplist) return 4;
    if (type == kRdbListQuicklist) return 7;
    if (type == kRdbStreamListpacks) return 9;
    if (type >= kRdbHashListpack && type <= kRdbStreamListpacks2) return 10;
    if (type == kRdbSetListpack || type == kRdbStreamListpacks3) return 11;
    if (type >= kRdbHashMetadataPreGa && type <= kRdbHashListpackEx) return 12;
    if (type == kRdbValkeyHash2) return kRdbNewestValkey;
    return 0;
}

bool formatHasType(int version, uint8_t type) {
    const int first = firstVersionWithType(type);
    if (first == 0) return false;
    // Redis's types from format 12 on fail both tests here: 12 is above 11 and is no Valkey
    // format.
    if (isValkeyFormat(version)) return first <= 11 || (isValkeyFormat(first) && first <= version);
    return !isValkeyFormat(first) && first <= version;
}

// A Valkey server takes Redis's formats up to 11 besides its own; Redis takes none of Valkey's.
bool formatReads(int reader, int written) {
    if (written < 1 || reader < 1) return false;
    // A Valkey reader therefore accepts 11 but not 12, even though 12 is below its own number.
    if (isValkeyFormat(reader))
        return written <= 11 || (isValkeyFormat(written) && written <= reader);
    return written <= reader;
}

// Valkey's format numbers lie above Redis's, so one comparison covers both families.
bool formatHasFieldExpiry(int version) {
    return version >= kRdbNewestRedis;
}

int rdbVersionOfServer(std::string_view engine, std::string_view release) {
    const int r = releaseNumber(release);
    if (engine == "valkey") return valkeyRelease(r);
    // An empty engine name is treated as Redis, while any other unknown name gives 0.
    if (engine.empty() || engine == "redis") return redisRelease(r);
    return 0;
}
