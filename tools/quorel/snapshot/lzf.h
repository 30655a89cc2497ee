#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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
constexpr uint64_t lzfMaxExpansion64(uint64_t n) {
    return n / 3 * 264 + 264;
}

// How far back an LZF reference reaches: the output a streaming decoder must keep.
constexpr size_t kLzfWindow = 8192;
// The smallest piece size lzfDecompressStream accepts (one reference writes up to 264 bytes).
constexpr size_t kLzfMinPiece = 512;

// Fills buf with exactly n compressed bytes.
using LzfPull = std::function<Error(char* buf, size_t n)>;
// Receives the next piece of output.
using LzfEmit = std::function<Error(std::string_view piece)>;

// Decompresses an LZF block of inLen bytes, pulled in reads of at most pieceSize bytes, into
// exactly outLen bytes handed on in pieces of at most pieceSize bytes (pieceSize >=
// kLzfMinPiece). Holds one input chunk and pieceSize + kLzfWindow bytes of output, whatever
// the block's size; the corruption checks are those of lzfDecompress. Nothing is emitted for
// an empty result.
[[nodiscard]] Error lzfDecompressStream(uint64_t inLen, uint64_t outLen, size_t pieceSize,
                                        const LzfPull& pull, const LzfEmit& emit);
