#include "command.h"

#include "log.h"
#include "source.h"

#include <cstdint>
#include <string>
#include <vector>

namespace {

bool isShellSafe(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '_':
        case '@':
        case '%':
        case '+':
        case '=':
        case ':':
        case ',':
        case '.':
        case '/':
        case '-':
            return true;
        default:
            return false;
    }
}

// The text to place between single quotes: each quote closes, is escaped, and reopens.
std::string quoteInside(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out;
}

bool isSecret(const std::string& name) {
    return name == "--password" || name == "--auth" || name == "--fromencodepassword" ||
           name == "--targetencodepassword";
}

// Options that steer only the manager and never reach the tool.
bool isManagerOnly(const std::string& name) {
    return name == "--sync-role" || name == "--from-mapping" || name == "--sync-parallel";
}

}  // namespace

std::string shellQuote(std::string_view value) {
    bool safe = true;
    for (char c : value) {
        if (!isShellSafe(static_cast<unsigned char>(c))) {
            safe = false;
            break;
        }
    }
    if (safe) return std::string(value);
    std::string out = "'";
    out += quoteInside(value);
    out += '\'';
    return out;
}

CmdParam constructCmdParam(const ParamMap& paramMaps, const Node& addr, Context& ctx) {
    CmdParam res;
    std::vector<std::string> words{"quorel sync"};
    std::vector<std::string> display{"quorel sync"};
    std::vector<std::string> fixedLists;

    for (const auto& [name, value] : paramMaps) {
        if (std::holds_alternative<std::monostate>(value)) continue;
        if (const bool* flag = std::get_if<bool>(&value)) {
            if (!*flag) continue;
        }
        if (isManagerOnly(name)) continue;

        const std::string* text = std::get_if<std::string>(&value);
        std::string word;
        bool fixed = true;
        if (name == "--from") {
            res.fromAddr = mappingAddr(ctx, addr.Addr, true);
            word = "--from=" + shellQuote(res.fromAddr);
        } else if (name == "--fromlist") {
            // The tool gets the listed address itself; only the shard key is mapped.
            res.fromAddr = mappingAddr(ctx, addr.Addr, false);
            word = "--from=" + shellQuote(addr.Addr);
        } else if (name == "--httpport") {
            int64_t port = ctx.baseHttpPort.fetch_add(1);
            word = "--httpport=" + std::to_string(port);
        } else if (text && name == "--logfile") {
            res.logfile = *text + "." + addr.SlotRange;
            word = "--logfile=" + shellQuote(res.logfile);
        } else if (text && (name == "--pidfile" || name == "--sockfile")) {
            word = name + "=" + shellQuote(*text + "." + addr.SlotRange);
        } else if (text && (name == "--filterkey" || name == "--filterslots")) {
            word = name + "='";
            word += quoteInside(*text);
            word += '\'';
            fixed = false;
        } else if (text) {
            word = shellQuote(name) + "=" + shellQuote(*text);
            fixed = false;
        } else {
            // A command word from the usage pattern may hold a double quote, so it is quoted too.
            word = shellQuote(name);
            fixed = false;
        }

        display.push_back(text && isSecret(name) ? name + "=" + std::string(kPasswordMask) : word);
        if (fixed) fixedLists.push_back(word);
        words.push_back(std::move(word));
    }

    for (size_t i = 0; i < words.size(); ++i) {
        if (i > 0) res.syncOneCmdStr += ' ';
        res.syncOneCmdStr += words[i];
    }
    std::string msg = " \n\nchanged param:\n\t";
    for (size_t i = 0; i < fixedLists.size(); ++i) {
        if (i > 0) msg += "\n\t";
        msg += fixedLists[i];
    }
    msg += "\ncmd:\n\t";
    for (size_t i = 0; i < display.size(); ++i) {
        if (i > 0) msg += ' ';
        msg += display[i];
    }
    logVerbatim(msg);
    return res;
}
