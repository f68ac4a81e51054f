#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/api.h"

namespace velmo {

/// The OpenVPN client profile for one server; `user` is the lower-cased user name.
std::string compose_ovpn_profile(std::string_view ip, std::string_view protocol,
                                 std::string_view port, std::string_view user);

/// Writes the OpenVPN client profile for one server at OVPN_CONFIG_FILE.
void configure_ovpn(const std::string& ip, const std::string& protocol, const std::string& port,
                    const std::string& username);

/// OpenVPN is present where the launch command expects it.
inline constexpr std::string_view OPENVPN_PROGRAM = "/usr/sbin/openvpn";

/// The root command that installs the firewall rewrite and starts OpenVPN;
/// `first_step` (empty for none) runs before everything else.
std::string compose_launch_command(std::string_view first_step, std::string_view profile,
                                   std::string_view askpass);

/// Brings the tunnel up for `server`; `password` unlocks the private key.
void connect(const ServerRecord& server, const std::string& password);

/// Runs the launch command and watches its output until OpenVPN reports the
/// tunnel up. Returns 0 on success or when the command ended well without
/// success, nothing when it failed.
std::optional<int> execute_connection_command(const std::string& command,
                                              const ServerRecord& server);

/// `text` with every occurrence of "secure" cut out, left to right.
std::string without_secure(std::string_view text);

}  // namespace velmo
