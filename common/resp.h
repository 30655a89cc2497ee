#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

// Appends one command in the form servers read: an array of bulk strings.
void appendCommand(std::string& out, const std::vector<std::string_view>& args);
std::string encodeCommand(const std::vector<std::string_view>& args);
// Its framing, for a writer that sends the arguments' bytes on their own: "*<count>" and
// "$<length>", each with its CRLF.
void appendCommandHeader(std::string& out, size_t count);
void appendBulkHeader(std::string& out, size_t len);

// One server reply (RESP2).
struct Reply {
    enum class Type { Status, Error, Integer, Bulk, Nil, Array };
    Type type = Type::Nil;
    std::string str;  // status, error and bulk text
    int64_t integer = 0;
    std::vector<Reply> elements;
    bool isError() const { return type == Type::Error; }
    // The first error text in this reply or, for an EXEC answer, in its elements.
    const Reply* firstError() const;
};

// Parses the reply at the start of buf into out. Gives the bytes it took, 0 when buf
// holds only part of a reply, or an error when the bytes are no reply at all.
Result<size_t> parseReply(std::string_view buf, Reply& out);
