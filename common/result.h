#pragma once

#include <string>
#include <string_view>

// What went wrong, by what the caller may do about it.
enum class ErrorKind {
    Other,       // none of the kinds below
    Io,          // a read, write or connect failed (reset, refused, unreachable)
    Timeout,     // the peer stayed silent past a time-out
    Closed,      // the peer closed the connection
    Refused,     // the server answered with an error
    Protocol,    // the peer sent what its protocol does not allow
    Superseded,  // another run took the work over: this one must stop
};

// An error is its text and its kind; the empty text means success.
struct [[nodiscard]] Error {
    std::string msg;
    ErrorKind kind = ErrorKind::Other;
    explicit operator bool() const { return !msg.empty(); }
    // True when the connection itself is gone, as opposed to the peer refusing or garbling.
    bool connectionLost() const {
        return kind == ErrorKind::Io || kind == ErrorKind::Timeout || kind == ErrorKind::Closed;
    }
    // The same error with text put before its message ("<what>: <msg>").
    Error within(std::string_view what) const {
        return Error{std::string(what) + ": " + msg, kind};
    }
};

template <class T>
struct [[nodiscard]] Result {
    T value{};
    Error err;
    bool ok() const { return !err; }
};

// "<what>: <strerror(err)>", the form every wrapped system error takes.
std::string sysError(std::string_view what, int err);
