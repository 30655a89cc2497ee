#pragma once

#include <string>
#include <string_view>

// An error is its text; the empty text means success.
struct Error {
    std::string msg;
    explicit operator bool() const { return !msg.empty(); }
};

template <class T>
struct [[nodiscard]] Result {
    T value{};
    Error err;
    bool ok() const { return !err; }
};

// "<what>: <strerror(err)>", the form every wrapped system error takes.
std::string sysError(std::string_view what, int err);
