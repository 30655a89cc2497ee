/*
 * Expands LZF data in one pass over control bytes, each starting either a literal run or a
 * reference back into the output. Each length is checked against the input and output left before
 * bytes are copied.
 */
#include "lzf.h"

#include <cstring>

Result<std::string> lzfDecompress(std::string_view in, size_t outLen) {
    // Checked before allocating, so a corrupt length cannot claim huge memory: 3 input bytes allow
    // at most 528.
    if (outLen > lzfMaxExpansion(in.size()))
        return {{},
                Error{"lzf: declared length " + std::to_string(outLen) + " exceeds what " +
                      std::to_string(in.size()) + " compressed bytes can hold"}};
    std::string out(outLen, '\0');
    const auto* ip = reinterpret_cast<const unsigned char*>(in.data());
    const auto* end = ip + in.size();
    char* base = out.data();
    size_t op = 0;
    while (ip < end) {
        unsigned c = *ip++;
        if (c < 0x20) {
            // Control bytes 0 to 31 stand for 1 to 32 literals.
            size_t run = c + 1;
            if (static_cast<size_t>(end - ip) < run)
                return {{}, Error{"lzf: truncated literal run"}};
            // op never passes outLen, so the subtraction cannot wrap.
            if (outLen - op < run) return {{}, Error{"lzf: output overflow"}};
            std::memcpy(base + op, ip, run);
            ip += run;
            op += run;
            continue;
        }
        size_t len = c >> 5;
        if (len == 7) {
            if (ip >= end) return {{}, Error{"lzf: truncated back reference"}};
            len += *ip++;
        }
        if (ip >= end) return {{}, Error{"lzf: truncated back reference"}};
        // Bytes 0x20 0x00 give distance 1 and length 3: the last byte written is repeated three
        // times.
        size_t dist = ((c & 0x1F) << 8) + *ip++ + 1;
        len += 2;
        if (dist > op) return {{}, Error{"lzf: back reference before the start"}};
        if (outLen - op < len) return {{}, Error{"lzf: output overflow"}};
        // Byte by byte: the source may overlap what is being written.
        const char* from = base + op - dist;
        for (size_t i = 0; i < len; ++i) base[op + i] = from[i];
        op += len;
    }
    if (op != outLen)
        return {{},
                Error{"lzf: expanded to " + std::to_string(op) + " bytes, expected " +
                      std::to_string(outLen)}};
    return {std::move(out), {}};
}
