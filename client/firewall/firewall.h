#pragma once

#include <string>
#include <string_view>

#include "api/api.h"

namespace velmo {

/// The live firewall configuration that ferm loads.
inline constexpr std::string_view FERM_CONFIG = "/etc/ferm/ferm.conf";
/// The system's own configuration, kept while the client's rewrite is in force.
inline constexpr std::string_view FERM_BACKUP = "/tmp/ferm.conf.back";
/// The rewrite for one server, moved into place by the launch command.
inline constexpr std::string_view FERM_REWRITE = "/tmp/ferm.conf";

/// What the rewrite makes of every rule of the Tor daemon's user.
inline constexpr std::string_view TOR_RULE_ANCHOR = "mod owner uid-owner debian-tor";
inline constexpr std::string_view TOR_RULE_REPLACEMENT =
    "outerface tun0 mod owner uid-owner debian-tor";

/// Puts the system's firewall back and restarts the networking services.
inline constexpr std::string_view RESTORE_COMMAND =
    "sudo bash -c 'mv /tmp/ferm.conf.back /etc/ferm/ferm.conf; "
    "/etc/init.d/network-manager restart; /etc/init.d/ferm restart; /etc/init.d/tor restart'";
/// Ends OpenVPN, then does what RESTORE_COMMAND does.
inline constexpr std::string_view DISCONNECT_COMMAND =
    "sudo bash -c 'killall openvpn; mv /tmp/ferm.conf.back /etc/ferm/ferm.conf; "
    "/etc/init.d/network-manager restart; /etc/init.d/ferm restart; /etc/init.d/tor restart'";

/// The firewall configuration `config` changed for one server: an ACCEPT rule
/// for root to ip/protocol/port behind every " Local resources" (any letter
/// case), and every rule of debian-tor limited to the tunnel. Line ends become
/// "\n". The values must already be valid.
std::string rewrite_ferm_config(std::string_view config, std::string_view ip,
                                std::string_view protocol, std::string_view port);

/// Backs up the live configuration once and writes its rewrite for one server
/// to /tmp/ferm.conf.
void configure_ferm(const std::string& ip, const std::string& protocol, const std::string& port);

/// Writes the OpenVPN profile and the firewall rewrite for `server`.
void configure_tails(const ServerRecord& server, const std::string& username);

/// Ends OpenVPN and restores the firewall, when a tunnel is up; says so when
/// Tails' own configuration could not be put back.
void disconnect();

/// Restores the firewall and restarts the networking services; refuses to when
/// something else than velmo's copy stands at the backup's place, and says so
/// when Tails' own configuration could not be put back.
void reset_firewall();

/// Whether the live firewall configuration holds velmo's limit of Tor to the
/// tunnel; false when it cannot be read.
bool tor_limited_to_tunnel();

}  // namespace velmo
