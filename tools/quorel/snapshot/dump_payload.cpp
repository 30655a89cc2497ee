#include "snapshot/dump_payload.h"

#include "snapshot/crc64.h"
#include "snapshot/rdb_format.h"
#include "snapshot/snapshot_reader.h"
#include "snapshot/value_decoder.h"
#include "snapshot/value_walker.h"

void appendDumpFooter(std::string& payload, int version) {
    char footer[kDumpFooterBytes] = {static_cast<char>(version & 0xFF),
                                     static_cast<char>((version >> 8) & 0xFF)};
    uint64_t sum = crc64(crc64(0, payload), footer, 2);
    for (int i = 0; i < 8; ++i) footer[2 + i] = static_cast<char>(sum >> (8 * i));
    payload.append(footer, sizeof footer);
}

int dumpFooterVersion(std::string_view payload) {
    if (payload.size() < kDumpFooterBytes + 2) return 0;
    size_t at = payload.size() - kDumpFooterBytes;
    return static_cast<uint8_t>(payload[at]) | (static_cast<uint8_t>(payload[at + 1]) << 8);
}

Error checkDumpPayload(std::string_view payload, int* version) {
    // The type byte and at least one byte of value come before the footer.
    if (payload.size() < kDumpFooterBytes + 2)
        return Error{"DUMP payload of " + std::to_string(payload.size()) + " bytes is too short"};
    auto byte = [&](size_t i) { return static_cast<uint8_t>(payload[i]); };
    size_t at = payload.size() - kDumpFooterBytes;
    int v = byte(at) | (byte(at + 1) << 8);
    if (!readableFormat(v))
        return Error{"DUMP payload of format version " + std::to_string(v) +
                     ", which this tool does not read (it reads " + readableFormats() + ")"};
    uint64_t stored = 0;
    for (int i = 7; i >= 0; --i) stored = (stored << 8) | byte(at + 2 + i);
    if (crc64(0, payload.substr(0, at + 2)) != stored)
        return Error{"DUMP payload checksum mismatch"};
    if (version) *version = v;
    return {};
}

std::optional<uint8_t> dumpValueType(std::string_view payload) {
    if (payload.size() < kDumpFooterBytes + 2) return std::nullopt;
    return valueTypeIn(static_cast<uint8_t>(payload[0]), dumpFooterVersion(payload));
}

Error decodeDumpPayload(std::string_view payload, ValueSink& sink) {
    int version = 0;
    if (Error e = checkDumpPayload(payload, &version)) return e;
    std::optional<uint8_t> type = valueTypeIn(static_cast<uint8_t>(payload[0]), version);
    if (!type) {
        return Error{"DUMP payload: unknown value type " + std::to_string(uint8_t(payload[0])) +
                     " in format " + std::to_string(version)};
    }
    ViewSource src(payload.substr(1, payload.size() - 1 - kDumpFooterBytes));
    SnapshotReader r(src, "DUMP payload", 1);
    r.setChecksum(false);  // the footer's checksum covers these bytes already
    return decodeValue(r, *type, sink, [&]() -> Error {
        if (src.remaining() == 0) return {};
        return r.fail(std::to_string(src.remaining()) + " bytes after the value");
    });
}

Result<PlainString> dumpedString(std::string_view payload, std::string& out, uint64_t maxBytes,
                                 uint64_t* length) {
    if (payload.size() < kDumpFooterBytes + 2 || static_cast<uint8_t>(payload[0]) != kRdbString)
        return {PlainString::Not, {}};
    const std::string_view body = payload.substr(1, payload.size() - 1 - kDumpFooterBytes);
    ViewSource head(body);
    SnapshotReader h(head, "DUMP payload", 1);
    h.setChecksum(false);
    uint64_t n = 0;
    if (Error e = h.readStringLength(n)) return {PlainString::Not, e};
    if (length) *length = n;
    if (n > maxBytes) return {PlainString::TooLong, {}};
    ViewSource src(body);
    SnapshotReader r(src, "DUMP payload", 1);
    r.setChecksum(false);
    if (Error e = r.readString(out)) return {PlainString::Not, e};
    if (src.remaining() != 0)
        return {PlainString::Not,
                r.fail(std::to_string(src.remaining()) + " bytes after the value")};
    return {PlainString::Read, {}};
}
