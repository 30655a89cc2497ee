#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Assembles snapshot bytes by hand, in the server's encodings, for tests and benchmarks.
struct Rdb {
    std::string b;

    Rdb& raw(std::string_view s);
    Rdb& u8(unsigned v);
    Rdb& le(uint64_t v, int n);
    Rdb& be(uint64_t v, int n);
    // The smallest length form.
    Rdb& len(uint64_t v);
    // A plain string.
    Rdb& str(std::string_view s);
    // The smallest integer string form (v must fit in 32 bits).
    Rdb& strInt(int64_t v);
    // The LZF string form, compressed by lzfCompress.
    Rdb& strLzf(std::string_view s);
    Rdb& binaryDouble(double d);
    // A raw 16-byte stream ID, big-endian.
    Rdb& id(uint64_t ms, uint64_t seq);
    // "REDIS0010", or for Valkey's own formats (80 on) "VALKEY080".
    Rdb& header(int version = 10);
    // EOF opcode and the running checksum (0 = written without one).
    std::string finish(bool checksum = true);
};

// Bytes from hex pairs; spaces and '|' separate nothing, "<100x41>" stands for 100 bytes 0x41.
std::string hex(std::string_view text);

// A DUMP payload: type byte, value, version and CRC-64.
std::string dumpOf(uint8_t type, std::string_view value, int version = 10);

// A valid LZF block for in (greedy matching; not the server's exact output).
std::string lzfCompress(std::string_view in);

// True when s is the canonical decimal text of an int64 (how servers pick integer forms).
bool canonicalInt(std::string_view s, int64_t& v);

// A listpack, entry by entry.
class Listpack {
  public:
    // The server's choice: the smallest integer form for canonical decimal text, else a string.
    Listpack& item(std::string_view s);
    Listpack& num(int64_t v);
    Listpack& str(std::string_view s);
    // A chosen integer form: bits is 7, 13, 16, 24, 32 or 64.
    Listpack& intAs(int64_t v, int bits);
    // A chosen string form: bits of the length field, 6, 12 or 32.
    Listpack& strAs(std::string_view s, int bits);
    // Encoding and data of one entry, the back-length appended here.
    Listpack& rawEntry(std::string_view encoded);
    // The blob; count overrides the header's element count (65535 = unknown).
    std::string build(int count = -1) const;
    size_t entries() const { return n_; }

  private:
    std::string body_;
    size_t n_ = 0;
};

// A ziplist, entry by entry.
class Ziplist {
  public:
    Ziplist& item(std::string_view s);
    Ziplist& num(int64_t v);
    Ziplist& str(std::string_view s);
    // Encoding and data of one entry; bigPrevlen writes the five-byte previous-length form.
    Ziplist& rawEntry(std::string_view encoded, bool bigPrevlen = false);
    std::string build(int count = -1) const;

  private:
    std::string body_;
    size_t n_ = 0;
    size_t prev_ = 0;
    size_t lastStart_ = 0;
};

std::string intset(int width, const std::vector<int64_t>& values);
// Pairs with freeBytes unused bytes after each value; count overrides the header.
std::string zipmap(const std::vector<std::pair<std::string, std::string>>& pairs, int freeBytes = 0,
                   int count = -1);

// Stream values of the three forms, node by node.
struct StreamBuild {
    struct Entry {
        uint64_t ms = 0, seq = 0;
        std::vector<std::pair<std::string, std::string>> fields;
        bool deleted = false;
    };
    struct Pending {
        uint64_t ms = 0, seq = 0;
        int64_t deliveryTime = 0;
        uint64_t deliveryCount = 0;
    };
    struct Consumer {
        std::string name;
        int64_t seen = 0, active = -1;
        std::vector<std::pair<uint64_t, uint64_t>> pending;
    };
    struct Group {
        std::string name;
        uint64_t lastMs = 0, lastSeq = 0;
        int64_t entriesRead = -1;
        std::vector<Pending> pending;
        std::vector<Consumer> consumers;
    };

    int version = 3;                                         // 1, 2, 3: types 15, 19, 21
    std::vector<std::pair<std::string, std::string>> nodes;  // 16-byte key, listpack
    uint64_t length = 0;
    uint64_t lastMs = 0, lastSeq = 0, firstMs = 0, firstSeq = 0, maxDelMs = 0, maxDelSeq = 0;
    uint64_t entriesAdded = 0;
    std::vector<Group> groups;

    // A node whose master ID and fields are its first entry's; counters are left to the caller.
    StreamBuild& node(const std::vector<Entry>& entries);
    uint8_t type() const { return version == 1 ? 15 : version == 2 ? 19 : 21; }
    std::string value() const;
};

// The listpack of a stream node with the given master ID and master fields.
std::string streamNodeListpack(uint64_t masterMs, uint64_t masterSeq,
                               const std::vector<std::string>& masterFields,
                               const std::vector<StreamBuild::Entry>& entries);

// Bytes given by their numbers.
std::string bytesOf(std::initializer_list<int> b);
// body with a DUMP payload's footer of format version.
std::string withDumpFooter(std::string body, int version);
