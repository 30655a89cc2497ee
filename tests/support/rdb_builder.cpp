/*
 * Writes RDB files, DUMP payloads and the packed encodings inside them byte by byte, as input for
 * decoder tests. Rdb is the base: its appenders return the object so that calls chain, and the
 * other builders encode their parts with temporary Rdb objects and give back strings to embed with
 * str() or raw(). By default the integer and string encoders choose a compact form; explicit
 * widths, counts and raw entries force another one or a header that disagrees with its content.
 * Checksums cover what was written before them, so finish() has to be the last call.
 */
#include "support/rdb_builder.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdio>

#include "snapshot/crc64.h"
#include "snapshot/dump_payload.h"

Rdb& Rdb::raw(std::string_view s) {
    b.append(s);
    return *this;
}

Rdb& Rdb::u8(unsigned v) {
    b.push_back(static_cast<char>(v));
    return *this;
}

Rdb& Rdb::le(uint64_t v, int n) {
    // Low byte first: le(0x1234, 2) gives 34 12. A negative number cast to unsigned keeps its
    // two's complement form at any width.
    for (int i = 0; i < n; ++i) u8((v >> (8 * i)) & 0xFF);
    return *this;
}

Rdb& Rdb::be(uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) u8((v >> (8 * i)) & 0xFF);
    return *this;
}

// The top two bits of the first byte tell the size: 63 fits in one byte, and 300 (0x12C) becomes
// 41 2C. Larger values put a marker byte before 4 or 8 bytes, high byte first.
Rdb& Rdb::len(uint64_t v) {
    if (v < 64) return u8(static_cast<unsigned>(v));
    if (v < 16384) return u8(0x40 | static_cast<unsigned>(v >> 8)).u8(v & 0xFF);
    if (v <= 0xFFFFFFFFu) return u8(0x80).be(v, 4);
    return u8(0x81).be(v, 8);
}

Rdb& Rdb::str(std::string_view s) {
    return len(s.size()).raw(s);
}

// A string stored as an integer in the narrowest signed width: 200 exceeds 127, so it becomes C1
// C8 00. Values must fit in 32 bits, as the last form keeps only the low four bytes.
Rdb& Rdb::strInt(int64_t v) {
    if (v >= -128 && v <= 127) return u8(0xC0).le(static_cast<uint64_t>(v), 1);
    if (v >= -32768 && v <= 32767) return u8(0xC1).le(static_cast<uint64_t>(v), 2);
    return u8(0xC2).le(static_cast<uint64_t>(v), 4);
}

Rdb& Rdb::strLzf(std::string_view s) {
    std::string packed = lzfCompress(s);
    // The packed size comes before the original size; the form is used even where packing saves
    // nothing.
    return u8(0xC3).len(packed.size()).len(s.size()).raw(packed);
}

Rdb& Rdb::binaryDouble(double d) {
    return le(std::bit_cast<uint64_t>(d), 8);
}

Rdb& Rdb::id(uint64_t ms, uint64_t seq) {
    // High byte first, so comparing the raw bytes orders IDs by time and then by sequence.
    return be(ms, 8).be(seq, 8);
}

Rdb& Rdb::header(int version) {
    // Room for nine characters and the NUL, which both forms fill exactly: "REDIS" with four
    // digits, "VALKEY" with three.
    char h[10];
    // Valkey's own formats (80 on) carry its name and three digits.
    std::snprintf(h, sizeof h, version >= 80 ? "VALKEY%03d" : "REDIS%04d", version);
    return raw(h);
}

std::string Rdb::finish(bool checksum) {
    u8(0xFF);
    // The sum covers the end marker just written. A stored 0 is the format's way of saying that
    // there is no checksum.
    uint64_t sum = checksum ? crc64(0, b) : 0;
    le(sum, 8);
    return b;
}

// Turns pairs of hex digits into bytes, skipping spaces, bars and newlines; "<3x00>" stands for
// three bytes of 00. So "41 <2x00>|42" gives 41 00 00 42. Malformed text is not detected.
std::string hex(std::string_view text) {
    std::string out;
    // Setting bit 0x20 folds upper case onto lower, so "A" and "a" both give 10.
    auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (size_t i = 0; i < text.size();) {
        char c = text[i];
        if (c == ' ' || c == '|' || c == '\n') {
            ++i;
        } else if (c == '<') {
            size_t x = text.find('x', i), close = text.find('>', i);
            size_t n = std::stoul(std::string(text.substr(i + 1, x - i - 1)));
            out.append(n, static_cast<char>(digit(text[x + 1]) * 16 + digit(text[x + 2])));
            i = close + 1;
        } else {
            out.push_back(static_cast<char>(digit(c) * 16 + digit(text[i + 1])));
            i += 2;
        }
    }
    return out;
}

std::string dumpOf(uint8_t type, std::string_view value, int version) {
    Rdb p;
    p.u8(type).raw(value).le(static_cast<uint64_t>(version), 2);
    // The sum covers type, value and version, so changing any of them afterwards makes it wrong.
    uint64_t sum = crc64(0, p.b);
    return p.le(sum, 8).b;
}

// Greedy LZF packing: the table remembers where each hashed triple of bytes was last seen, and a
// repeat becomes a back reference. Ten times "a" packs to 00 61 E0 00 00: a run of one literal,
// then a reference of length 9 at distance 1.
std::string lzfCompress(std::string_view in) {
    std::string out;
    std::vector<int64_t> table(1 << 14, -1);
    size_t i = 0, literal = 0;
    auto flushLiterals = [&](size_t upto) {
        while (literal < upto) {
            size_t run = std::min<size_t>(32, upto - literal);
            // A run's control byte is 0 to 31, its length less one. References have at least one
            // of the top three bits set, so the two cannot be confused.
            out.push_back(static_cast<char>(run - 1));
            out.append(in.substr(literal, run));
            literal += run;
        }
    };
    while (i + 2 < in.size()) {
        auto at = [&](size_t k) { return static_cast<uint8_t>(in[k]); };
        // The 32-bit product shifted by 18 leaves 14 bits, the size of the table. Different
        // triples may share a slot, hence the comparison of the bytes themselves below.
        size_t h = ((at(i) << 16 | at(i + 1) << 8 | at(i + 2)) * 2654435761u >> 18) & 0x3FFF;
        int64_t cand = table[h];
        table[h] = static_cast<int64_t>(i);
        // The sign is tested first because the subtraction is unsigned. A distance of 8192 is
        // stored as 8191, the most that 13 bits hold.
        if (cand < 0 || i - cand > 8192 || in.compare(cand, 3, in.substr(i, 3)) != 0) {
            ++i;
            continue;
        }
        // The match may run past i into the bytes being matched, which is how repeats are packed.
        // The limit of 264 comes from 2 + 7 + 255, with 255 the most the extra length byte holds.
        size_t len = 3;
        while (i + len < in.size() && len < 264 && in[cand + len] == in[i + len]) ++len;
        // Pending literals must come out before the reference, as the output is decoded in order.
        flushLiterals(i);
        size_t dist = i - cand - 1, l = len - 2;
        out.push_back(static_cast<char>((std::min<size_t>(l, 7) << 5) | (dist >> 8)));
        if (l >= 7) out.push_back(static_cast<char>(l - 7));
        out.push_back(static_cast<char>(dist & 0xFF));
        i += len;
        literal = i;
    }
    // Writes what is left, including the last bytes, too few to start a match.
    flushLiterals(in.size());
    return out;
}

// Accepts only text that printing the number gives back exactly: "007" and "-0" parse but are
// rejected, since they would decode to different text. The limit of 20 is the length of the
// smallest 64-bit number, sign included.
bool canonicalInt(std::string_view s, int64_t& v) {
    if (s.empty() || s.size() > 20) return false;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
    char buf[24];
    auto w = std::to_chars(buf, buf + sizeof buf, v);
    return std::string_view(buf, w.ptr - buf) == s;
}

Listpack& Listpack::item(std::string_view s) {
    int64_t v;
    return canonicalInt(s, v) ? num(v) : str(s);
}

Listpack& Listpack::num(int64_t v) {
    // The 7-bit form has no sign, so -1 already needs the 13-bit one.
    if (v >= 0 && v <= 127) return intAs(v, 7);
    if (v >= -4096 && v <= 4095) return intAs(v, 13);
    if (v >= -32768 && v <= 32767) return intAs(v, 16);
    if (v >= -(1 << 23) && v < (1 << 23)) return intAs(v, 24);
    if (v >= INT32_MIN && v <= INT32_MAX) return intAs(v, 32);
    return intAs(v, 64);
}

Listpack& Listpack::str(std::string_view s) {
    return strAs(s, s.size() < 64 ? 6 : s.size() < 4096 ? 12 : 32);
}

// Encodes at the width asked for, even one wider than needed; v must fit in it. In 13 bits the top
// five share the first byte with the tag: -1 gives DF FF.
Listpack& Listpack::intAs(int64_t v, int bits) {
    Rdb e;
    auto u = static_cast<uint64_t>(v);
    if (bits == 7) return rawEntry(Rdb{}.u8(u & 0x7F).b);
    if (bits == 13) return rawEntry(Rdb{}.u8(0xC0 | ((u >> 8) & 0x1F)).u8(u & 0xFF).b);
    unsigned code = bits == 16 ? 0xF1 : bits == 24 ? 0xF2 : bits == 32 ? 0xF3 : 0xF4;
    return rawEntry(e.u8(code).le(u, bits / 8).b);
}

// The size must fit in the chosen bits, as it is merged with the tag in the first byte; 100 with 6
// bits would spill into the tag.
Listpack& Listpack::strAs(std::string_view s, int bits) {
    Rdb e;
    if (bits == 6) e.u8(0x80 | static_cast<unsigned>(s.size()));
    if (bits == 12) e.u8(0xE0 | static_cast<unsigned>(s.size() >> 8)).u8(s.size() & 0xFF);
    if (bits == 32) e.u8(0xF0).le(s.size(), 4);
    return rawEntry(e.raw(s).b);
}

Listpack& Listpack::rawEntry(std::string_view encoded) {
    uint64_t l = encoded.size();
    // The entry's size follows it in groups of seven bits, for walking backwards. Only the first
    // byte lacks the 0x80 flag, so a backward reader stops there: 300 = 2 * 128 + 44 is written 02
    // AC.
    int n = l <= 127 ? 1 : l < 16383 ? 2 : l < 2097151 ? 3 : l < 268435455 ? 4 : 5;
    body_.append(encoded);
    for (int i = n - 1; i >= 0; --i)
        body_.push_back(static_cast<char>(((l >> (7 * i)) & 0x7F) | (i < n - 1 ? 0x80 : 0)));
    ++n_;
    return *this;
}

std::string Listpack::build(int count) const {
    // A count of 0 or more is written as given, right or wrong. Otherwise 65535 is the cap and
    // tells a reader to count the entries itself.
    uint64_t c = count >= 0 ? static_cast<uint64_t>(count) : std::min<uint64_t>(n_, 65535);
    // The total includes the 6-byte header and the end byte, so an empty listpack has 7 bytes.
    return Rdb{}.le(6 + body_.size() + 1, 4).le(c, 2).raw(body_).u8(0xFF).b;
}

Ziplist& Ziplist::item(std::string_view s) {
    int64_t v;
    return s.size() < 32 && canonicalInt(s, v) ? num(v) : str(s);
}

Ziplist& Ziplist::num(int64_t v) {
    Rdb e;
    auto u = static_cast<uint64_t>(v);
    // 0 to 12 live in the tag byte itself: 12 is FD, while 13 needs FE 0D.
    if (v >= 0 && v <= 12) return rawEntry(e.u8(0xF1 + static_cast<unsigned>(v)).b);
    if (v >= -128 && v <= 127) return rawEntry(e.u8(0xFE).le(u, 1).b);
    if (v >= -32768 && v <= 32767) return rawEntry(e.u8(0xC0).le(u, 2).b);
    if (v >= -(1 << 23) && v < (1 << 23)) return rawEntry(e.u8(0xF0).le(u, 3).b);
    if (v >= INT32_MIN && v <= INT32_MAX) return rawEntry(e.u8(0xD0).le(u, 4).b);
    return rawEntry(e.u8(0xE0).le(u, 8).b);
}

// Multi-byte string lengths are written high byte first here, unlike the integers of a ziplist.
Ziplist& Ziplist::str(std::string_view s) {
    Rdb e;
    if (s.size() <= 63)
        e.u8(static_cast<unsigned>(s.size()));
    else if (s.size() <= 16383)
        e.u8(0x40 | static_cast<unsigned>(s.size() >> 8)).u8(s.size() & 0xFF);
    else
        e.u8(0x80).be(s.size(), 4);
    return rawEntry(e.raw(s).b);
}

Ziplist& Ziplist::rawEntry(std::string_view encoded, bool bigPrevlen) {
    Rdb e;
    // Each entry begins with the size of the one before: one byte below 254, else FE and four
    // bytes. bigPrevlen forces the long form for a small size.
    if (prev_ < 254 && !bigPrevlen)
        e.u8(static_cast<unsigned>(prev_));
    else
        e.u8(0xFE).le(prev_, 4);
    e.raw(encoded);
    lastStart_ = 10 + body_.size();
    body_.append(e.b);
    // Counts the size field as well as the content, because the next entry must step back over
    // both.
    prev_ = e.b.size();
    ++n_;
    return *this;
}

std::string Ziplist::build(int count) const {
    uint64_t c = count >= 0 ? static_cast<uint64_t>(count) : std::min<uint64_t>(n_, 65535);
    // The offset of the last entry from the start of the blob; with no entries it points at the
    // end byte, right after the 10-byte header.
    size_t tail = n_ == 0 ? 10 : lastStart_;
    return Rdb{}.le(10 + body_.size() + 1, 4).le(tail, 4).le(c, 2).raw(body_).u8(0xFF).b;
}

std::string intset(int width, const std::vector<int64_t>& values) {
    Rdb s;
    s.le(static_cast<uint64_t>(width), 4).le(values.size(), 4);
    // Values go out in the order given, so for a well-formed set the caller passes them ascending.
    for (int64_t v : values) s.le(static_cast<uint64_t>(v), width);
    return s.b;
}

std::string zipmap(const std::vector<std::pair<std::string, std::string>>& pairs, int freeBytes,
                   int count) {
    Rdb s;
    auto zlen = [&](size_t n) {
        if (n < 254)
            s.u8(static_cast<unsigned>(n));
        else
            s.u8(254).le(n, 4);
    };
    // 254 means that the count is not known and the reader must walk to the end.
    s.u8(count >= 0 ? static_cast<unsigned>(count) : std::min<size_t>(pairs.size(), 254));
    for (const auto& [k, v] : pairs) {
        zlen(k.size());
        s.raw(k);
        zlen(v.size());
        // The count of spare bytes sits between a value's length and the value; the spare bytes
        // follow it and are not part of it.
        s.u8(static_cast<unsigned>(freeBytes)).raw(v).raw(std::string(freeBytes, 'z'));
    }
    return s.u8(0xFF).b;
}

std::string streamNodeListpack(uint64_t masterMs, uint64_t masterSeq,
                               const std::vector<std::string>& masterFields,
                               const std::vector<StreamBuild::Entry>& entries) {
    Listpack lp;
    int64_t live = 0, dead = 0;
    for (const auto& e : entries) (e.deleted ? dead : live)++;
    // The node's head: live and deleted counts, the shared field names, then a 0 that closes it.
    lp.num(live).num(dead).num(static_cast<int64_t>(masterFields.size()));
    for (const auto& f : masterFields) lp.item(f);
    lp.num(0);
    for (const auto& e : entries) {
        // Names are left out of an entry only if they equal the shared ones in number and order.
        bool same = e.fields.size() == masterFields.size();
        for (size_t i = 0; same && i < masterFields.size(); ++i)
            same = e.fields[i].first == masterFields[i];
        lp.num((e.deleted ? 1 : 0) | (same ? 2 : 0));
        // IDs are stored relative to the node's. The subtraction may wrap, and the cast turns that
        // into a negative difference: 3 against 5 gives -2.
        lp.num(static_cast<int64_t>(e.ms - masterMs)).num(static_cast<int64_t>(e.seq - masterSeq));
        auto n = static_cast<int64_t>(e.fields.size());
        if (!same) lp.num(n);
        for (const auto& f : e.fields) {
            if (!same) lp.item(f.first);
            lp.item(f.second);
        }
        // How many items the entry took, for walking backwards: flags, two differences and n
        // values make n + 3; names and their count bring it to 2n + 4. Two fields give 5 or 8.
        lp.num(same ? n + 3 : 2 * n + 4);
    }
    return lp.build();
}

StreamBuild& StreamBuild::node(const std::vector<Entry>& entries) {
    std::vector<std::string> master;
    // The first entry supplies the shared names and the base ID; at() throws if there is none.
    for (const auto& f : entries.at(0).fields) master.push_back(f.first);
    const Entry& first = entries[0];
    nodes.emplace_back(Rdb{}.id(first.ms, first.seq).b,
                       streamNodeListpack(first.ms, first.seq, master, entries));
    return *this;
}

std::string StreamBuild::value() const {
    Rdb s;
    s.len(nodes.size());
    for (const auto& [key, lp] : nodes) s.str(key).str(lp);
    // Length and last ID come from the members as set, not from the nodes, so a test keeps them in
    // step itself.
    s.len(length).len(lastMs).len(lastSeq);
    if (version >= 2) s.len(firstMs).len(firstSeq).len(maxDelMs).len(maxDelSeq).len(entriesAdded);
    s.len(groups.size());
    for (const auto& g : groups) {
        s.str(g.name).len(g.lastMs).len(g.lastSeq);
        // A negative value becomes a huge unsigned one and takes the nine-byte length form.
        if (version >= 2) s.len(static_cast<uint64_t>(g.entriesRead));
        s.len(g.pending.size());
        for (const auto& p : g.pending)
            s.id(p.ms, p.seq).le(static_cast<uint64_t>(p.deliveryTime), 8).len(p.deliveryCount);
        s.len(g.consumers.size());
        for (const auto& c : g.consumers) {
            s.str(c.name).le(static_cast<uint64_t>(c.seen), 8);
            if (version >= 3) s.le(static_cast<uint64_t>(c.active), 8);
            s.len(c.pending.size());
            // Only IDs here: delivery time and count are written once, in the group's own list
            // above.
            for (const auto& [ms, seq] : c.pending) s.id(ms, seq);
        }
    }
    return s.b;
}

// Takes ints so that 0x00 and values above 0x7F can be listed without casts, and a zero does not
// end the string.
std::string bytesOf(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s.push_back(static_cast<char>(c));
    return s;
}

std::string withDumpFooter(std::string body, int version) {
    // Leaves the footer to the snapshot code, whereas dumpOf() writes its version and checksum by
    // hand.
    appendDumpFooter(body, version);
    return body;
}
