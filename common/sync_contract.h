#pragma once

#include <string_view>

// What the manager and its sync tool agree on: the line that ends a shard's full copy, and
// the options the manager hands on to `quorel sync`.

// The tool writes a line holding this text once its full copy is over and the incremental
// copy runs; the manager gives the shard's parallel slot back when it reads it.
inline constexpr char kSyncDoneMarker[] = "sync rdb done";

enum class ToolOptionKind {
    Value,  // --name=value
    Flag,   // --name alone
    Word,   // a bare command word
};

struct ToolOption {
    std::string_view name;
    ToolOptionKind kind;
    bool secret = false;  // a password: masked wherever the manager logs the command
};

// Every option the manager hands on. The four bare words are artefacts of its usage pattern,
// which reads "str1|str2|str3" and "1|2|3" as alternatives; a user may type them, and they then
// reach the tool unchanged.
inline constexpr ToolOption kToolOptions[] = {
    {"--from", ToolOptionKind::Value},
    {"--target", ToolOptionKind::Value},
    {"--password", ToolOptionKind::Value, true},
    {"--auth", ToolOptionKind::Value, true},
    {"--httpport", ToolOptionKind::Value},
    {"--pidfile", ToolOptionKind::Value},
    {"--logfile", ToolOptionKind::Value},
    {"--sockfile", ToolOptionKind::Value},
    {"--filesize", ToolOptionKind::Value},
    {"--filterdb", ToolOptionKind::Value},
    {"--targetdb", ToolOptionKind::Value},
    {"--filterkey", ToolOptionKind::Value},
    {"--filterslots", ToolOptionKind::Value},
    {"--ncpu", ToolOptionKind::Value},
    {"--parallel", ToolOptionKind::Value},
    {"--fromencodepassword", ToolOptionKind::Value, true},
    {"--targetencodepassword", ToolOptionKind::Value, true},
    {"--fromauthtype", ToolOptionKind::Value},
    {"--targetauthtype", ToolOptionKind::Value},
    {"--fromversion", ToolOptionKind::Value},
    {"--toversion", ToolOptionKind::Value},
    {"--bigkeysize", ToolOptionKind::Value},
    {"--faketime", ToolOptionKind::Value},
    {"--psync", ToolOptionKind::Flag},
    {"--rewrite", ToolOptionKind::Flag},
    {"--replacehashtag", ToolOptionKind::Flag},
    {"--pacluster", ToolOptionKind::Flag},
    {"str2", ToolOptionKind::Word},
    {"str3\"", ToolOptionKind::Word},
    {"2", ToolOptionKind::Word},
    {"3\"", ToolOptionKind::Word},
};

// The entry of that name, or nullptr when the tool takes no such option.
constexpr const ToolOption* findToolOption(std::string_view name) {
    for (const ToolOption& o : kToolOptions) {
        if (o.name == name) return &o;
    }
    return nullptr;
}
