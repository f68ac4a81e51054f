#pragma once

#include <optional>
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

/// The root command that puts the system's firewall back and restarts the
/// networking services: root installs /tmp/ferm.conf.back only when its copy
/// has `backup_digest` (no install step without one); network-manager is
/// restarted where it has an init script (Tails has none), then ferm and Tor.
/// Every step runs whatever became of the one before.
std::string restore_command(const std::optional<std::string>& backup_digest);
/// Ends OpenVPN, then does what restore_command does.
std::string disconnect_command(const std::optional<std::string>& backup_digest);

/// The firewall configuration `config` changed for one server: an ACCEPT rule
/// for root to ip/protocol/port behind every " Local resources" (any letter
/// case), and every rule of debian-tor limited to the tunnel. Line ends become
/// "\n". The values must already be valid.
std::string rewrite_ferm_config(std::string_view config, std::string_view ip,
                                std::string_view protocol, std::string_view port);

/// Whether `live`, the firewall configuration in force, shows `backup` to be
/// Tails' own: it is the backup itself, or velmo's rewrite of the backup for
/// the server that its first inserted rule names. A backup with a "\r" in it
/// is never shown to be Tails' own (the rewrite turns line ends into "\n", so
/// the live file cannot tell them).
bool live_shows_backup(std::string_view live, std::string_view backup);

/// Backs up the live configuration once and writes its rewrite for one server
/// to /tmp/ferm.conf. A backup that velmo did not make in this run is used
/// only when the root-owned live configuration shows it to be Tails' own (see
/// live_shows_backup); otherwise, or when the backup velmo made has changed
/// since, nothing is written, velmo says why, and the result is false.
bool configure_ferm(const std::string& ip, const std::string& protocol, const std::string& port);

/// What velmo can say of the text of a backup at /tmp/ferm.conf.back.
enum class BackupTrust {
    vouched,   ///< the backup velmo made in this run, or one the live file shows
    changed,   ///< velmo made or vouched for another backup in this run
    unproven,  ///< anything else: velmo does not know where it comes from
};
/// Judges `text`; a backup that the live file shows becomes the one velmo
/// vouches for in this run.
BackupTrust trust_backup(std::string_view text);
/// Forgets the backup velmo vouched for: root has installed it, and it is gone.
void forget_backup();

/// SHA-256 of the rewrite that configure_ferm wrote last, for root to check
/// the file against before installing it; nothing before the first.
std::optional<std::string> written_rewrite_digest();

/// Writes the OpenVPN profile and the firewall rewrite for `server`, after
/// having Tor resolve the server's address when it is a host name. False, with
/// one line that says why, when nothing should be launched.
bool configure_tails(const ServerRecord& server, const std::string& username);

/// Ends OpenVPN and restores the firewall, when a tunnel is up; says so when
/// Tails' own configuration could not be put back. False when sudo ran
/// nothing (velmo then stays connected).
bool disconnect();

/// Restores the firewall and restarts the networking services; refuses to when
/// velmo cannot vouch for what stands at the backup's place, and says so when
/// Tails' own configuration could not be put back.
void reset_firewall();

/// Whether the live firewall configuration holds velmo's limit of Tor to the
/// tunnel; false when it cannot be read.
bool tor_limited_to_tunnel();

}  // namespace velmo
