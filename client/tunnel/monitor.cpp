#include <unistd.h>

#include <csignal>

#include "firewall/host.h"
#include "platform/console.h"
#include "platform/drain.h"
#include "platform/errors.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "platform/text.h"
#include "session/settings.h"
#include "tunnel/tunnel.h"

namespace velmo {

volatile sig_atomic_t running_launch_process = 0;

namespace {

constexpr int OPENVPN_LINE_BUDGET = 80;
constexpr int OTHER_LINE_BUDGET = 20;

void close_quietly(int& fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

/// `line` without its line end is `text`.
bool is_line(std::string_view line, std::string_view text) {
    if (!line.empty() && line.back() == '\n') {
        line.remove_suffix(1);
    }
    return line == text;
}

/// Ends the launch: the started process gets SIGTERM (sudo hands it on to
/// root's shell, which ends OpenVPN), and so does every process below it that
/// velmo may signal, so that no OpenVPN goes on retrying behind a reported
/// failure.
void end_launch(pid_t started) {
    std::vector<pid_t> launch = descendants_of(started);
    signal_child(started, SIGTERM);
    for (pid_t process : launch) {
        kill(process, SIGTERM);
    }
}

}  // namespace

std::string without_secure(std::string_view text) {
    return replace_all(text, "secure", "");
}

LaunchOutcome watch_launch(const std::string& command, const ServerRecord& server, bool as_root) {
    const Json& name = server.at("name");
    const std::string server_name = name.is_string() ? name.get<std::string>() : name.dump();
    // Before the command starts, so that sudo's question comes after it.
    print_line("\r[+] Connecting to " + display_text(server_name) + " VPN server");
    flush_console();
    PipedChild child;
    std::optional<SignalBlock> background_writes;
    if (as_root) {
        // sudo runs in a process group of its own that has the terminal
        // meanwhile: Ctrl+C at its question only cancels the question, and
        // during the dots it goes to root's shell, which ends the launch.
        // Once velmo has the terminal back, the tunnel's processes never get
        // the terminal's keys again. sudo's questions and complaints go to the
        // terminal, root's output to the pipe; through exec, so that no shell
        // of velmo's stands between.
        child = start_piped_shell_command(
            "exec " + command,
            {.errors_to_console = true, .input_pipe = true, .own_terminal_group = true});
        // velmo's dots go on from the background (held back only for velmo:
        // the child keeps the usual handling).
        background_writes.emplace(SIGTTOU);
    } else {
        child = start_piped_shell_command(command);
    }
    running_launch_process = child.pid;
    LineReader reader;
    reader.fd = child.output;
    std::string output;
    int lines = 0;
    const int max_lines =
        command.find("openvpn") != std::string::npos ? OPENVPN_LINE_BUDGET : OTHER_LINE_BUDGET;
    bool up = false;
    bool tor_not_started = false;
    try {
        while (std::optional<std::string> line = read_output_line(reader)) {
            if (!is_valid_utf8(*line)) {
                throw ProtocolError("read command output: not UTF-8 text");
            }
            if (is_line(*line, TOR_NOT_STARTED_LINE)) {
                tor_not_started = true;
                continue;
            }
            if (DEBUG) {
                print_line(display_lines(*line));
            }
            print_text(".");
            flush_console();
            ++lines;
            output += *line;
            if (line->find(SUCCESS_MARKER) != std::string::npos) {
                print_line("\n[+] Connected to " + display_text(server_name) + " VPN server.");
                print_line(
                    "[*] Use option 2 to disconnect, 4 to quit. Do NOT use CTRL + C to quit the "
                    "program.");
                CONNECTED = true;
                up = true;
                break;
            }
            if (lines == max_lines) {
                end_launch(child.pid);
                break;
            }
        }
    } catch (...) {
        running_launch_process = 0;
        take_terminal_back(child);
        // The command goes on; keep its output flowing so that it never blocks.
        close_quietly(child.input);
        drain_in_background(child);
        throw;
    }
    running_launch_process = 0;
    if (up) {
        take_terminal_back(child);
        // Root's watch on velmo ends; the tunnel runs on, its output read from
        // now on in the background for news of the tunnel.
        close_quietly(child.input);
        watch_tunnel(child, std::move(reader.pending));
        if (tor_not_started) {
            report_tor_not_started();
        }
        return LaunchOutcome::up;
    }
    close_quietly(child.output);
    close_quietly(child.input);
    int status = wait_for_child(child.pid);
    take_terminal_back(child);
    background_writes.reset();
    RootOutcome root;
    if (as_root) {
        root = root_outcome(status);
        if (!root.ran) {
            report_not_done();
            return LaunchOutcome::not_run;
        }
        if (root.interrupted_by != 0) {
            // Root has ended the launch and started Tor again; velmo ends as
            // the key would have ended it.
            raise(root.interrupted_by);
        }
    }
    // Ending well without the tunnel is a failure too: OpenVPN leaves with
    // status 0 when the server refuses the account, and the rewrite is in force.
    print_line("\n[-] Something went wrong.");
    if (DEBUG) {
        print_line(display_lines(without_secure(output)));
    }
    if (root.file_refused) {
        print_line(
            "\n[-] /tmp/ferm.conf was changed behind velmo's back, so it was not installed.");
    }
    if (root.tor_not_started || tor_not_started) {
        report_tor_not_started();
    }
    return status == 0 ? LaunchOutcome::ended_without_tunnel : LaunchOutcome::failed;
}

std::optional<int> execute_connection_command(const std::string& command,
                                              const ServerRecord& server) {
    LaunchOutcome outcome = watch_launch(command, server);
    if (outcome == LaunchOutcome::failed || outcome == LaunchOutcome::not_run) {
        return std::nullopt;
    }
    return 0;
}

}  // namespace velmo
