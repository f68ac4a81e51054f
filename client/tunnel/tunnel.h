#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/api.h"
#include "platform/process.h"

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

/// What OpenVPN prints once its tunnel is ready, and again after it has
/// brought the tunnel back.
inline constexpr std::string_view SUCCESS_MARKER = "Initialization Sequence Completed";

/// How a launch ended: the tunnel came up, or the command ended (or was ended)
/// without it, well or badly.
enum class LaunchOutcome { up, ended_without_tunnel, failed };

/// Runs the launch command and watches its output until OpenVPN reports the
/// tunnel up; afterwards the tunnel's output is watched (watch_tunnel). Any
/// end without the tunnel is reported as a failure.
LaunchOutcome watch_launch(const std::string& command, const ServerRecord& server);

/// watch_launch for callers that want a number: 0 when the tunnel came up or
/// the command ended well without it, nothing when the command failed.
std::optional<int> execute_connection_command(const std::string& command,
                                              const ServerRecord& server);

/// Tor is stopped before a launch, so that it closes the connections it made
/// on the physical link while they can still be closed there, and brought
/// back once the launch has ended. Left open, those connections would be
/// stranded once the tunnel takes the default route (Tor then needs a minute
/// and more to notice), and their peers would go on sending to them, to be
/// answered on the physical link whenever a later "killall openvpn" takes the
/// tunnel's routes away.
inline constexpr std::string_view TOR_STOP_COMMAND = "sudo bash -c '/etc/init.d/tor stop'";
inline constexpr std::string_view TOR_START_COMMAND = "sudo bash -c '/etc/init.d/tor start'";
/// For a launch that installs OpenVPN first (APT fetches through Tor, so Tor
/// runs on through the launch and is restarted once the tunnel is up), after a
/// stop that failed, and when a signal ends velmo while Tor may be stopped.
inline constexpr std::string_view TOR_RESTART_COMMAND = "sudo bash -c '/etc/init.d/tor restart'";

/// Stops Tor before a launch (silent); returns whether it stopped.
bool stop_tor();

/// Brings Tor back after a launch: starts it when stop_tor stopped it,
/// otherwise restarts it. Silent unless that fails.
void bring_back_tor(bool stopped);

/// The tunnel's news in OpenVPN's output, as event bytes.
inline constexpr char TUNNEL_DOWN = 'd';
inline constexpr char TUNNEL_UP = 'u';
inline constexpr char TUNNEL_ENDED = 'e';

/// TUNNEL_UP for a line that reports the tunnel ready, TUNNEL_DOWN for one
/// that reports OpenVPN restarting, 0 otherwise. Allocates nothing.
char tunnel_event_of(std::string_view line) noexcept;

/// Keeps reading the output of the launch whose tunnel just came up, in the
/// background, and remembers what it says for report_tunnel_events. Watches
/// one tunnel at a time: an earlier one is no longer watched.
void watch_tunnel(PipedChild child);

/// Stops telling about the watched tunnel: velmo is about to end it itself.
void stop_watching_tunnel();

/// The descriptor that becomes readable when the watched tunnel has news, or
/// -1 when no tunnel is watched.
int tunnel_watch_fd();

/// Prints a notice for each change of the watched tunnel's state since the
/// last call (down, up again, ended) and returns whether it printed one.
bool report_tunnel_events();

/// Whether a tunnel device (tun0) exists.
bool tunnel_device_present();

/// `text` with every occurrence of "secure" cut out, left to right.
std::string without_secure(std::string_view text);

}  // namespace velmo
