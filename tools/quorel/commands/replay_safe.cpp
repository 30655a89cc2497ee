#include "commands/replay_safe.h"

#include <cctype>
#include <string>
#include <string_view>

namespace {

std::string upper(std::string_view s) {
    std::string u(s);
    for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return u;
}

// SET with an absolute expiry or none: NX/XX/GET make it read the key, and EX/PX would set a
// later expiry when sent again.
bool plainSet(const CommandArgs& argv) {
    if (argv.size() < 3) return false;
    for (size_t i = 3; i < argv.size(); ++i) {
        const std::string o = upper(argv[i]);
        if (o == "PXAT" || o == "EXAT") {
            ++i;  // its time
        } else if (o != "KEEPTTL") {
            return false;
        }
    }
    return true;
}

// ZADD of plain scores (CH only changes the answer): the flags that read the member do not.
bool plainZadd(const CommandArgs& argv) {
    size_t i = 2;
    while (i < argv.size() && upper(argv[i]) == "CH") ++i;
    const size_t pairs = argv.size() - i;
    if (pairs == 0 || pairs % 2 != 0) return false;
    for (; i < argv.size(); i += 2) {
        const std::string s = upper(argv[i]);
        if (s == "NX" || s == "XX" || s == "GT" || s == "LT" || s == "INCR") return false;
    }
    return true;
}

}  // namespace

bool replaySafe(const CommandArgs& argv) {
    if (argv.empty()) return false;
    const std::string name = upper(argv[0]);
    if (name == "SET") return plainSet(argv);
    if (name == "ZADD") return plainZadd(argv);
    for (const char* blind :
         {"DEL", "UNLINK", "MSET", "HSET", "HMSET", "HDEL", "SADD", "SREM", "ZREM", "PEXPIREAT",
          "EXPIREAT", "PERSIST", "SETRANGE", "SETBIT", "PUBLISH", "SPUBLISH"}) {
        if (name == blind) return true;
    }
    return false;
}
