#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace velmo {

/// Runs `command` through the system shell (/bin/sh -c), sharing the console,
/// and waits for it. Standard output is flushed first. Returns the exit status,
/// 128 + the signal number for a child ended by a signal. Throws SystemError
/// when the shell cannot be started.
int run_shell_command(const std::string& command);

/// A shell command whose output comes through a pipe.
struct PipedChild {
    pid_t pid = -1;
    int output = -1;            ///< read end of the output pipe
    int input = -1;             ///< write end of the input pipe, when asked for
    bool has_terminal = false;  ///< its process group is the terminal's foreground
};

/// How start_piped_shell_command connects the child.
struct PipedOptions {
    /// Standard error stays the console's instead of joining the output pipe.
    bool errors_to_console = false;
    /// Standard input is a new pipe whose write end the caller keeps (and
    /// closes to say that it is done, or gone), instead of the console's.
    bool input_pipe = false;
    /// The child runs in a process group of its own, which becomes the
    /// terminal's foreground (when the client's is), so that the terminal's
    /// keys reach the child and not the client, and once the client has taken
    /// the terminal back (take_terminal_back), never again. Meanwhile Ctrl+Z,
    /// which stops the child's group, stops the client too, as one job that
    /// the user's shell continues with `fg`.
    bool own_terminal_group = false;
};

/// Starts `command` through /bin/sh -c with standard output, and unless told
/// otherwise standard error, on one new pipe; standard input and the working
/// directory are the client's unless told otherwise.
PipedChild start_piped_shell_command(const std::string& command, PipedOptions options = {});

/// Makes the client's process group the terminal's foreground again, with the
/// settings it had when the child started with own_terminal_group got it.
void take_terminal_back(PipedChild& child);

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

}  // namespace velmo
