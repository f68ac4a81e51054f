/*
 * Fetches the server list from the serversdetail call and lets the user choose one. get_server
 * changes to /tmp/, unpacks the key bundle there and lists the servers by member name. It returns
 * the chosen object with its name added.
 */
#include <unistd.h>

#include <cerrno>

#include "api/api.h"
#include "platform/console.h"
#include "platform/errors.h"
#include "platform/text.h"
#include "session/input.h"

namespace velmo {

Json get_servers(const std::string& username, const std::string& password) {
    ApiResult answer =
        send_to_api(credentials_query("serversdetail/username/", username, password));
    if (!answer) {
        throw ProtocolError("serversdetail: the service refused the call");
    }
    Json parsed = parse_json_body(*answer, "serversdetail");
    if (!parsed.is_object() || !parsed.contains("data")) {
        throw ProtocolError("serversdetail: the answer holds no data");
    }
    return parsed["data"];
}

std::vector<std::string> server_names(const Json& servers) {
    std::vector<std::string> names;
    if (!servers.is_object()) {
        throw ProtocolError("serversdetail: the server list is not an object");
    }
    for (const auto& member : servers.items()) {
        // "status" is skipped as not a server; the other keys keep the object's iteration order.
        if (member.key() != "status") {
            names.push_back(member.key());
        }
    }
    return names;
}

ServerRecord get_server(const std::string& username, const std::string& password) {
    print_line("\n[*] Getting servers...\n");
    if (chdir("/tmp/") != 0) {
        throw SystemError("change directory to /tmp/", errno);
    }
    download_keys(username, password);
    Json servers = get_servers(username, password);
    std::vector<std::string> names = server_names(servers);
    if (names.empty()) {
        throw ProtocolError("serversdetail: the service listed no server");
    }
    for (size_t i = 0; i < names.size(); ++i) {
        print_line(std::to_string(i + 1) + ". " + display_text(names[i]));
    }
    int choice = get_input(static_cast<int>(names.size()));
    // The menu is numbered from 1, so choice - 1 is the index; this needs get_input to return a
    // value from 1 to the count.
    const std::string& name = names[static_cast<size_t>(choice - 1)];
    ServerRecord server = servers[name];
    if (!server.is_object()) {
        throw ProtocolError("serversdetail: the entry of " + name + " is not an object");
    }
    // The copy gets its list name under "name", which overwrites any member of that name sent by
    // the service.
    server["name"] = name;
    return server;
}

}  // namespace velmo
