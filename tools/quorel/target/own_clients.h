#pragma once

#include <string>
#include <string_view>
#include <vector>

class RespConn;

// The name of the tool's copying connection to the target for source (CLIENT SETNAME).
std::string copyClientName(std::string_view source);
// The ids of the clients named name in a CLIENT LIST text.
std::vector<std::string> clientsNamed(std::string_view clientList, std::string_view name);

// Ends every copying connection for source on conn's server, so that no transaction one of
// them sent can still take effect after a checkpoint is read.
void endCopyingClients(RespConn& conn, std::string_view source);
