#include "command.h"

#include "log.h"
#include "source.h"
#include "sync_contract.h"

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
    const ToolOption* o = findToolOption(name);
    return o != nullptr && o->secret;
}

// The tool gets what the shared vocabulary lists, and --fromlist as --from; the manager's own
// options (--sync-role, --from-mapping, --sync-parallel) stay here.
bool reachesTool(const std::string& name) {
    return name == "--fromlist" || findToolOption(name) != nullptr;
}

// Absent values and unset flags make no word.
bool isSet(const ParamValue& value) {
    if (std::holds_alternative<std::monostate>(value)) return false;
    const bool* flag = std::get_if<bool>(&value);
    return flag == nullptr || *flag;
}

struct Word {
    std::string text;
    bool perShard = false;  // made for this shard: listed under "changed param"
};

// One option as the shard's tool gets it; fills in the shard's source address and log path.
Word toolWord(const std::string& name, const ParamValue& value, const Node& addr, Context& ctx,
              CmdParam& res) {
    const std::string* text = std::get_if<std::string>(&value);
    if (name == "--from") {
        res.fromAddr = mappingAddr(ctx, addr.Addr, true);
        return {"--from=" + shellQuote(res.fromAddr), true};
    }
    if (name == "--fromlist") {
        // The tool gets the listed address itself; only the shard key is mapped.
        res.fromAddr = mappingAddr(ctx, addr.Addr, false);
        return {"--from=" + shellQuote(addr.Addr), true};
    }
    if (name == "--httpport") {
        int64_t port = ctx.baseHttpPort.fetch_add(1);
        return {"--httpport=" + std::to_string(port), true};
    }
    if (text && name == "--logfile") {
        res.logfile = *text + "." + addr.SlotRange;
        return {"--logfile=" + shellQuote(res.logfile), true};
    }
    if (text && (name == "--pidfile" || name == "--sockfile")) {
        return {name + "=" + shellQuote(*text + "." + addr.SlotRange), true};
    }
    if (text && (name == "--filterkey" || name == "--filterslots")) {
        return {name + "='" + quoteInside(*text) + "'"};
    }
    if (text) return {shellQuote(name) + "=" + shellQuote(*text)};
    // A command word from the usage pattern may hold a double quote, so it is quoted too.
    return {shellQuote(name)};
}

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += sep;
        out += parts[i];
    }
    return out;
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
    std::vector<std::string> perShard;
    for (const auto& [name, value] : paramMaps) {
        if (!isSet(value) || !reachesTool(name)) continue;
        Word w = toolWord(name, value, addr, ctx, res);
        bool masked = std::holds_alternative<std::string>(value) && isSecret(name);
        display.push_back(masked ? name + "=" + std::string(kPasswordMask) : w.text);
        if (w.perShard) perShard.push_back(w.text);
        words.push_back(std::move(w.text));
    }
    res.syncOneCmdStr = joined(words, " ");
    logVerbatim(" \n\nchanged param:\n\t" + joined(perShard, "\n\t") + "\ncmd:\n\t" +
                joined(display, " "));
    return res;
}
