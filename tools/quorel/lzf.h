#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "result.h"

// Decompresses an LZF block that must expand to exactly outLen bytes. Corrupt input (a
// reference before the start, output past outLen, input ending inside an item, a short
// result) is an error.
Result<std::string> lzfDecompress(std::string_view in, size_t outLen);

// The most an LZF block of n bytes can expand to (a 3-byte reference yields 264 bytes),
// so a declared length above it is corrupt without reading further.
constexpr size_t lzfMaxExpansion(size_t n) {
    return n / 3 * 264 + 264;
}
