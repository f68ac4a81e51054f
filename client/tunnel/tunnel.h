#pragma once

#include <csignal>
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

/// What OpenVPN prints once its tunnel is ready, and again after it has
/// brought the tunnel back.
inline constexpr std::string_view SUCCESS_MARKER = "Initialization Sequence Completed";

/// The line that root's reader of OpenVPN's output puts before a marker line
/// when Tor, started or restarted for that tunnel, does not run. OpenVPN's own
/// lines begin with a time stamp, so none of them is this line.
inline constexpr std::string_view TOR_NOT_STARTED_LINE = "velmo: Tor could not be started";

/// The root command that launches OpenVPN, as one `sudo bash -c '...'`. In
/// order: `first_step` (empty for none: apt-get installing OpenVPN, or killall
/// ending the running tunnel); Tor stopped, so that it closes the connections
/// it made on the physical link while they can still be closed there; the
/// firewall rewrite installed by root after root's own check against
/// `rewrite_digest`; ferm restarted; OpenVPN started with `profile` and the
/// passphrase file `askpass`. A reader in root's shell passes OpenVPN's output
/// on unchanged, starts Tor at the first "Initialization Sequence Completed"
/// and restarts it at each later one (the tunnel came back), before that line
/// goes on; when the command ends without a tunnel, root starts Tor before it
/// ends, also when velmo is gone (its end of standard input closed) or sends
/// SIGTERM. The exit status follows root_outcome.
std::string compose_launch_command(std::string_view first_step, std::string_view profile,
                                   std::string_view askpass, std::string_view rewrite_digest);

/// Brings the tunnel up for `server`; `password` unlocks the private key.
void connect(const ServerRecord& server, const std::string& password);

/// How a launch ended: the tunnel came up; the command ended (or was ended)
/// without it, well or badly; or, for a root command, sudo ran nothing.
enum class LaunchOutcome { up, ended_without_tunnel, failed, not_run };

/// Runs the launch command and watches its output until OpenVPN reports the
/// tunnel up; afterwards the tunnel's output is watched (watch_tunnel). Any
/// end without the tunnel is reported as a failure. `as_root`: the command is
/// a root command whose exit status follows root_outcome; Ctrl+C at sudo's
/// question only cancels it, one while root works ends velmo once root is done.
LaunchOutcome watch_launch(const std::string& command, const ServerRecord& server,
                           bool as_root = false);

/// The process that watch_launch started (sudo, for a root command) while it
/// runs, or 0: what a signal handler may end.
extern volatile sig_atomic_t running_launch_process;

/// watch_launch for callers that want a number: 0 when the tunnel came up or
/// the command ended well without it, nothing when the command failed.
std::optional<int> execute_connection_command(const std::string& command,
                                              const ServerRecord& server);

/// Says that Tor, stopped for a launch, does not run again, and how to get it
/// back.
void report_tor_not_started();

/// The tunnel's news in OpenVPN's output, as event bytes.
inline constexpr char TUNNEL_DOWN = 'd';
inline constexpr char TUNNEL_UP = 'u';
inline constexpr char TUNNEL_ENDED = 'e';
inline constexpr char TUNNEL_TOR_NOT_RESTARTED = 't';

/// TUNNEL_UP for a line that reports the tunnel ready, TUNNEL_DOWN for one
/// that reports OpenVPN restarting, TUNNEL_TOR_NOT_RESTARTED for root's line
/// that Tor does not run, 0 otherwise. Allocates nothing.
char tunnel_event_of(std::string_view line) noexcept;

/// Keeps reading the output of the launch whose tunnel just came up, in the
/// background, `pending` (read already) first, and remembers what it says for
/// report_tunnel_events. Watches one tunnel at a time: an earlier one is no
/// longer watched.
void watch_tunnel(PipedChild child, std::string pending);

/// Stops telling about the watched tunnel, which velmo has just ended itself,
/// and remembers that no OpenVPN of velmo's runs.
void forget_tunnel();

/// Whether velmo knows that the OpenVPN of its last tunnel no longer runs.
bool tunnel_gone();

/// Whether the watched tunnel is up, as far as its news tells.
bool tunnel_carries_traffic();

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
