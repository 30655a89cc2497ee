#include "target/own_clients.h"

#include "resp.h"
#include "wire/resp_conn.h"

std::string copyClientName(std::string_view source) {
    std::string name = "quorel-copy-";
    for (char c : source) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '.' || c == ':' || c == '-' || c == '_' || c == '[' || c == ']';
        name += plain ? c : '_';
    }
    return name;
}

std::vector<std::string> clientsNamed(std::string_view clientList, std::string_view name) {
    std::vector<std::string> ids;
    const std::string wanted = "name=" + std::string(name);
    while (!clientList.empty()) {
        size_t end = clientList.find('\n');
        std::string_view line = clientList.substr(0, end);
        clientList.remove_prefix(end == std::string_view::npos ? clientList.size() : end + 1);
        std::string_view id;
        bool named = false;
        while (!line.empty()) {
            size_t sp = line.find(' ');
            std::string_view field = line.substr(0, sp);
            line.remove_prefix(sp == std::string_view::npos ? line.size() : sp + 1);
            if (field.starts_with("id=")) id = field.substr(3);
            if (field == wanted || field == wanted + "\r") named = true;
        }
        if (named && !id.empty()) ids.emplace_back(id);
    }
    return ids;
}

void endCopyingClients(RespConn& conn, std::string_view source) {
    // A server that will not list or end clients is read as it is.
    auto list = conn.call({"CLIENT", "LIST", "TYPE", "normal"});
    if (!list.ok() || list.value.type != Reply::Type::Bulk) return;
    for (const std::string& id : clientsNamed(list.value.str, copyClientName(source)))
        (void)conn.call({"CLIENT", "KILL", "ID", id});
}
