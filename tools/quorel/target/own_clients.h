#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "result.h"
#include "target/connection.h"

class RespConn;

// A run of the copy of one source: 16 hex digits, new at every start, that names its copying
// connections and marks the target as the run's (the later run wins).
std::string newRunId();

// The name of a run's copying connection to the target for source (CLIENT SETNAME).
std::string copyClientName(std::string_view source, std::string_view runId);

// Which connections of source's copy to end: every run's but one, or one run's only.
struct CopyClients {
    enum class Which { AllBut, Only };
    Which which = Which::AllBut;
    std::string runId;
};
// The ids of the clients of a CLIENT LIST text that are source's copying connections and that
// pick selects (connections named by earlier releases, without a run, count as other runs').
std::vector<std::string> copyingClients(std::string_view clientList, std::string_view source,
                                        const CopyClients& pick);

// One run's copying connection as a CLIENT LIST line shows it.
struct CopyingClient {
    std::string id;
    std::string name;  // "quorel-copy-<source>-<run id>"
    std::string runId;
    // The source as the name holds it: what copyClientName made of the copy's --from.
    std::string source;
};
// Every copying connection of any source a CLIENT LIST text names.
std::vector<CopyingClient> listCopyingClients(std::string_view clientList);
// Whether c copies from source (named as copyClientName names it).
bool copiesFrom(const CopyingClient& c, std::string_view source);

// Ends the copying connections of source that pick selects on conn's server, so that no
// transaction one of them sent can still take effect after a checkpoint is read.
void endCopyingClients(RespConn& conn, std::string_view source, const CopyClients& pick);

// Marks the target, in key's owner field, as written by runId: an earlier run that finds it
// stops writing. The claim comes before the other runs' connections are ended, and a run
// checks it after opening its own, so that two runs never both write.
[[nodiscard]] Error claimTarget(RespConn& conn, const std::string& key, const std::string& runId);
// An error of kind Superseded when key's owner field names another run; call asks the server.
[[nodiscard]] Error checkOwner(const SyncCall& call, const std::string& key,
                               const std::string& runId);
// The same question asked on a plain connection.
SyncCall callOn(RespConn& conn);
