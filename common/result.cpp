/*
 * Builds the text of a wrapped system error from its number.
 */
#include "result.h"

#include <cstring>

std::string sysError(std::string_view what, int err) {
    std::string s(what);
    s += ": ";
    s += std::strerror(err);
    return s;
}
