#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/transport.h"

namespace velmo {

/// One server of the service's list: a JSON object with name, address, port
/// and proto, and whatever else the service sent along.
using ServerRecord = Json;

/// Checks the credentials with the service. Returns the token (data.cookie_id),
/// or nothing for the refusal result.
std::optional<Json> get_token(const std::string& username, const std::string& password);

/// Downloads the user's key bundle and unpacks it into "/tmp/".
void download_keys(const std::string& username, const std::string& password);

/// Unpacks the ZIP archive `archive` below the directory `root`, in central
/// directory order, without ever leaving `root` or following a link in it.
void extract_archive(std::string_view archive, const std::string& root);

/// Splits a ZIP entry name at "/" and drops "", "." and ".." components.
std::vector<std::string> safe_entry_components(std::string_view name);

/// The service's server list: the data object of serversdetail, in its order.
Json get_servers(const std::string& username, const std::string& password);

/// Member names of `servers` that stand for servers, in order ("status" is not one).
std::vector<std::string> server_names(const Json& servers);

/// Fetches keys and the server list, lets the user pick one, and returns it
/// with `name` set to its list name.
ServerRecord get_server(const std::string& username, const std::string& password);

/// The IPv4 address of `host_name` as dotted text, looked up by Tor through its
/// RESOLVE command on Tor's SOCKS port: velmo makes no DNS lookup of its own.
/// Throws TransportError when Tor cannot be reached, does not answer within
/// RESOLVE_DEADLINE, or answers with a failure or anything but one IPv4
/// address; ValidationError for an empty name or one over 255 bytes.
std::string resolve_through_tor(const std::string& host_name);

}  // namespace velmo
