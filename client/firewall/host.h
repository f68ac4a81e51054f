#pragma once

#include <string>
#include <string_view>

namespace velmo {

/// Every root command runs as one `sudo bash -c '...'` whose shell always ends
/// with an exit status of ROOT_RAN or more, with the bits below added. sudo
/// itself ends with 1, or by a signal, when it ran nothing (a password that
/// was not accepted, Ctrl+C at its question), so the status alone tells the
/// two apart without any other trace.
inline constexpr int ROOT_RAN = 64;
/// A firewall file failed root's check and was not installed.
inline constexpr int ROOT_FILE_REFUSED = 1;
/// Tor, stopped for a launch, could not be started again.
inline constexpr int ROOT_TOR_NOT_STARTED = 2;
/// The launch ended because of Ctrl+C (SIGINT) or Ctrl+\ (SIGQUIT) at the
/// terminal, whose keys went to root's process group.
inline constexpr int ROOT_INTERRUPTED = 4;
inline constexpr int ROOT_QUIT = 8;

/// What became of a root command, told by its exit status.
struct RootOutcome {
    bool ran = false;
    bool file_refused = false;
    bool tor_not_started = false;
    int interrupted_by = 0;  ///< SIGINT or SIGQUIT when the user ended it
};
RootOutcome root_outcome(int status);

/// How root's shell takes Ctrl+C from the terminal: a restore of Tails'
/// firewall always runs to its end; apt may be ended.
enum class RootInterrupts { ignored, end_the_command };

/// "sudo bash -c '...'" around `steps`, after a preamble that sets the exit
/// status as above and root's handling of signals. `steps` holds no single
/// quote.
std::string root_command(std::string_view steps, RootInterrupts interrupts);

/// Root's shell function install_ferm_conf SOURCE DIGEST: it copies SOURCE
/// (never following a link, never waiting on a FIFO, at most 4 MiB and one
/// byte, so that nothing longer can match a digest of 4 MiB) into a
/// new root-owned file in /etc/ferm, checks that copy's SHA-256 against
/// DIGEST, and only then makes it /etc/ferm/ferm.conf, root:root 0644, and
/// removes SOURCE. Otherwise nothing is installed, ROOT_FILE_REFUSED is added
/// to the exit status and the function fails. What root checks is its own
/// copy, so no process can change the file between the check and the install.
extern const std::string_view INSTALL_FERM_CONF_FUNCTION;

/// The step that has root install `source` with install_ferm_conf.
std::string install_ferm_conf_step(std::string_view source, std::string_view digest);

/// Runs a root command sharing the console and waits for it. Ctrl+C at sudo's
/// question only cancels the question; one that came while root was at work
/// ends velmo, once root is done, as it would have.
RootOutcome run_root_command(const std::string& command);

/// Says that a root action did not happen because sudo did not accept the
/// administration password.
void report_not_done();

}  // namespace velmo
