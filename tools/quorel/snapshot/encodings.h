#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "result.h"

// One element of a listpack or ziplist: a byte string (a view into the blob) or an integer,
// whose canonical decimal text the item holds itself.
struct PackedItem {
    bool isInt = false;
    int64_t num = 0;
    std::string_view str;

    void setInt(int64_t v);
    void setStr(std::string_view s) {
        isInt = false;
        str = s;
    }
    // The element's bytes, integers as decimal text; valid while the item and the blob live.
    std::string_view text() const { return isInt ? std::string_view(digits_, ndigits_) : str; }

  private:
    char digits_[24] = {};
    uint8_t ndigits_ = 0;
};

// The integer an item holds, from an integer entry or a string in decimal form.
bool packedInt(const PackedItem& item, int64_t& out);

// Walks the elements of a listpack or ziplist, checking every length against the blob before
// it is used (header, each entry's bounds and back-length or previous-length, the final
// position and the element count), so corrupt input is an error, never a read out of bounds.
class PackedCursor {
  public:
    virtual ~PackedCursor() = default;
    // The next element; got is false once the blob has ended where and as it should.
    [[nodiscard]] virtual Error next(PackedItem& item, bool& got) = 0;
    uint64_t seen() const { return seen_; }

  protected:
    uint64_t seen_ = 0;
};

class ListpackCursor : public PackedCursor {
  public:
    explicit ListpackCursor(std::string_view blob) : blob_(blob) {}
    [[nodiscard]] Error next(PackedItem& item, bool& got) override;

  private:
    [[nodiscard]] Error open();
    [[nodiscard]] Error finish(bool& got);
    [[nodiscard]] Error entry(PackedItem& item, uint64_t& length);

    std::string_view blob_;
    size_t pos_ = 0;  // 0 until the header has been checked
    uint32_t declared_ = 0;
    bool ended_ = false;
};

class ZiplistCursor : public PackedCursor {
  public:
    explicit ZiplistCursor(std::string_view blob) : blob_(blob) {}
    [[nodiscard]] Error next(PackedItem& item, bool& got) override;

  private:
    [[nodiscard]] Error open();
    [[nodiscard]] Error finish(bool& got);
    [[nodiscard]] Error encoding(size_t at, PackedItem& item, uint64_t& size);

    std::string_view blob_;
    size_t pos_ = 0;
    uint32_t tail_ = 0;
    uint32_t declared_ = 0;
    uint64_t prevSize_ = 0;
    size_t lastStart_ = 0;
    bool ended_ = false;
};

// The members of an intset in stored (ascending) order; an empty or unsorted set is corrupt.
[[nodiscard]] Error decodeIntset(std::string_view blob, const std::function<Error(int64_t)>& fn);

// The field/value pairs of a zipmap; an empty zipmap is corrupt.
[[nodiscard]] Error decodeZipmap(
    std::string_view blob, const std::function<Error(std::string_view, std::string_view)>& fn);

// The bytes a listpack entry of length n ends with, written so it can be read backwards.
size_t listpackBacklenSize(uint64_t n);
