#pragma once

#include <signal.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo {

/// Runs `command` through the system shell (/bin/sh -c), sharing the console,
/// and waits for it. Standard output is flushed first. Returns the exit status,
/// 128 + the signal number for a child ended by a signal. Throws SystemError
/// when the shell cannot be started.
int run_shell_command(const std::string& command);

/// A shell command whose standard output and standard error share one pipe.
struct PipedChild {
    pid_t pid = -1;
    int output = -1;  ///< read end of the pipe
};

/// Starts `command` through /bin/sh -c with stdout and stderr on one new pipe;
/// standard input and the working directory are the client's.
PipedChild start_piped_shell_command(const std::string& command);

/// Splits a pipe's bytes into lines ending at "\n", "\r\n" or a lone "\r".
struct LineReader {
    int fd = -1;
    std::string pending;
    size_t scanned = 0;           ///< bytes of `pending` known to hold no line end
    bool skip_line_feed = false;  ///< the last line ended at "\r"; drop a "\n" that follows
    bool at_end = false;
};

/// Next line with a single "\n" at its end (a last unterminated line comes
/// without one), or nothing at end of output. Blocks until a line is complete.
std::optional<std::string> read_output_line(LineReader& reader);

/// Waits for `pid` and returns its exit status (128 + signal when killed).
int wait_for_child(pid_t pid);

/// Sends `signal` to `pid` alone, not to its process group.
void signal_child(pid_t pid, int signal);

/// The processes started below `pid` (children, their children, ...) as the
/// process table shows them now.
std::vector<pid_t> descendants_of(pid_t pid);

/// Keeps reading and discarding the child's output until it ends, in a process
/// of its own so that the child never blocks on a full pipe, not even after the
/// client has ended (the drain ignores the terminal's signals); both processes
/// are reaped by a thread that takes no signals, without blocking the caller.
void drain_in_background(PipedChild child);

/// Maps one line of a child's output (without its line end) to an event byte,
/// or 0 for none. Runs in the drain process: it must not allocate or lock.
using LineEvent = char (*)(std::string_view line) noexcept;

/// As drain_in_background, and tells what the output says: every line that
/// `event_of` maps to an event, and `end_event` once the output has ended,
/// become one byte on a pipe whose read end is returned (close-on-exec and
/// non-blocking; the caller closes it). The drain never waits for that reader:
/// an event that does not fit in the pipe is dropped, and once the reader is
/// gone the drain goes on draining.
int watch_in_background(PipedChild child, LineEvent event_of, char end_event);

/// Runs `command` through the system shell with its standard output and
/// standard error collected (standard input stays the console's, so sudo can
/// ask for a password there) and waits for the shell. Returns the exit status
/// as run_shell_command does; `output` gets what was written until then.
int run_shell_command_collected(const std::string& command, std::string& output);

/// Runs `command` through the system shell, with the standard streams on
/// /dev/null, and waits for it; for a FatalSignalGuard's cleanup, as it makes
/// only async-signal-safe calls. Failures are not reported.
void run_shell_command_in_handler(const char* command) noexcept;

/// While one is alive, SIGINT, SIGTERM, SIGHUP, SIGQUIT and SIGPIPE first run
/// `cleanup` (which must be async-signal-safe) and then take their earlier
/// course, normally ending the process as the signal would; signals that were
/// ignored stay ignored. Guards do not nest.
class FatalSignalGuard {
  public:
    explicit FatalSignalGuard(void (*cleanup)() noexcept);
    ~FatalSignalGuard();
    FatalSignalGuard(const FatalSignalGuard&) = delete;
    FatalSignalGuard& operator=(const FatalSignalGuard&) = delete;
};

/// Holds back the signals that FatalSignalGuard handles, in the calling thread,
/// while alive; for updating what a guard's cleanup reads.
class FatalSignalBlock {
  public:
    FatalSignalBlock();
    ~FatalSignalBlock();
    FatalSignalBlock(const FatalSignalBlock&) = delete;
    FatalSignalBlock& operator=(const FatalSignalBlock&) = delete;

  private:
    sigset_t saved_;
};

}  // namespace velmo
