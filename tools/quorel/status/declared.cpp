/*
 * Counts each difference between source and target and names the first ones of each kind in the
 * log. The declare functions add to their counter before asking mayName(), so the totals stay
 * complete after the log lines stop.
 */
#include "status/declared.h"

#include <string>

#include "escape.h"
#include "log.h"
#include "status/stats.h"

namespace {

// True while lines of this kind may still name their key; the first one past says so.
bool mayName(Stats& stats, DeclaredKind kind, const char* counter) {
    // fetch_add returns the old value, so each caller gets its own number even across threads, and
    // exactly one sees 1001 and logs the notice. Number 1000 is still named.
    uint64_t n = stats.declaredNamed[static_cast<int>(kind)].fetch_add(1) + 1;
    if (n == kDeclaredNamed + 1) {
        logf("difference declared: more than %llu of this kind; further ones are only counted (%s)",
             static_cast<unsigned long long>(kDeclaredNamed), counter);
    }
    return n <= kDeclaredNamed;
}

std::string quoted(std::string_view key) {
    return "\"" + printable(key) + "\"";
}

}  // namespace

void declareFieldTtlsDropped(Stats& stats, std::string_view key, uint64_t fields,
                             std::string_view how) {
    // Adds the number of fields, while the log limit counts calls: a hash losing 3 expiries raises
    // the counter by 3 but uses one line.
    stats.hashFieldTtlsDropped.fetch_add(fields, std::memory_order_relaxed);
    if (!mayName(stats, DeclaredKind::FieldTtls, "hash_field_ttls_dropped")) return;
    logf(
        "difference declared: key %s keeps %llu hash field%s without expiry (%s): the target has "
        "no field expiry",
        quoted(key).c_str(), static_cast<unsigned long long>(fields), fields == 1 ? "" : "s",
        printable(how).c_str());
}

void declareTypeLacking(Stats& stats, std::string_view key, std::string_view type) {
    stats.keysTypeUnsupported.fetch_add(1, std::memory_order_relaxed);
    if (!mayName(stats, DeclaredKind::Type, "keys_type_unsupported")) return;
    logf("difference declared: key %s is a %s, a type the target lacks: not copied",
         quoted(key).c_str(), printable(type).c_str());
}

void declareCommandLacking(Stats& stats, std::string_view command, std::string_view key) {
    stats.commandsUnsupported.fetch_add(1, std::memory_order_relaxed);
    if (!mayName(stats, DeclaredKind::Command, "commands_unsupported")) return;
    logf("difference declared: key %s: %s not applied, a command the target lacks",
         quoted(key).c_str(), printable(command).c_str());
}
