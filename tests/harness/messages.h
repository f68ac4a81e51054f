/*
 * Holds velmo's console lines as constants and two builders, so tests can compare captured output
 * character by character. Each message carries its own leading and trailing line ends, so a test
 * joins them in the order they are printed to get the expected console.
 */
#pragma once

// velmo's own lines as the console shows them, for the tests that check them
// to the character.

#include <string>
#include <string_view>

namespace velmo::test::says {

inline const std::string NOT_DONE =
    "\n[-] Nothing was done: the administration password was not accepted.\n";
inline const std::string FAILED = "\n[-] Something went wrong.\n";
inline const std::string CONFIGURING_FIREWALL = "[+] Configuring firewall.\n\n";
inline const std::string DISCONNECTING = "[+] Disconnecting from current VPN server.\n";
/// Root's check of the rewrite failed at a launch.
inline const std::string REWRITE_CHANGED =
    "\n[-] /tmp/ferm.conf was changed behind velmo's back, so it was not installed.\n";
/// A Connect refuses the backup before anything runs.
inline const std::string BACKUP_CHANGED_AT_CONNECT =
    "\n[-] Not connected: /tmp/ferm.conf.back was changed behind velmo's back, so velmo does not "
    "use it. Restarting Tails restores Tails' own firewall.\n";
// Unlike BACKUP_CHANGED_AT_CONNECT, this line is for a backup whose origin cannot be shown, not
// one seen to change.
inline const std::string BACKUP_UNPROVEN_AT_CONNECT =
    "\n[-] Not connected: velmo cannot show that /tmp/ferm.conf.back is a copy of Tails' own "
    "firewall configuration, so it does not use it. Restarting Tails restores Tails' own "
    "firewall.\n";
// Differs from TOR_NOT_STARTED only in the option it names: 2 here, where a disconnect starts Tor,
// against 3 there.
inline const std::string TOR_NOT_STARTED_CONNECTED =
    "\n[-] Tor could not be started again, and reaches nothing until it runs. Option 2 "
    "disconnects and starts it.\n";
inline const std::string TOR_NOT_STARTED =
    "\n[-] Tor could not be started again, and reaches nothing until it runs. Option 3 "
    "puts Tails' firewall back and starts it.\n";
inline const std::string TOR_NOT_RESTARTED =
    "\n[-] Tor could not be restarted after the VPN tunnel came back, and reaches nothing "
    "until it runs. Option 2 disconnects and starts it.\n";
// TUNNEL_DOWN, TUNNEL_UP_AGAIN and TUNNEL_ENDED each start with a line end, so each stands on its
// own line after a prompt.
inline const std::string TUNNEL_DOWN =
    "\n[-] The VPN tunnel is down and OpenVPN is trying to bring it back. Tor is cut off until "
    "it is back, or until option 2 puts Tails' firewall back.\n";
inline const std::string TUNNEL_UP_AGAIN = "\n[+] The VPN tunnel is up again.\n";
inline const std::string TUNNEL_ENDED =
    "\n[-] OpenVPN has ended and the VPN tunnel is gone. Tor is cut off until option 2 puts "
    "Tails' firewall back.\n";

// Starts with a carriage return rather than a line end, so it overwrites the current console line;
// connecting("x") gives "\r[+] Connecting to x VPN server\n", with no full stop.
inline std::string connecting(std::string_view server) {
    return "\r[+] Connecting to " + std::string(server) + " VPN server\n";
}

// Two lines, the confirmation and the usage hint; `server` is inserted unchanged.
inline std::string connected(std::string_view server) {
    return "\n[+] Connected to " + std::string(server) +
           " VPN server.\n"
           "[*] Use option 2 to disconnect, 4 to quit. Do NOT use CTRL + C to quit the program.\n";
}

}  // namespace velmo::test::says
