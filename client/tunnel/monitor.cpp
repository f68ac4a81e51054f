#include <unistd.h>

#include <csignal>

#include "platform/console.h"
#include "platform/errors.h"
#include "platform/process.h"
#include "platform/text.h"
#include "session/settings.h"
#include "tunnel/tunnel.h"

namespace velmo {

namespace {

constexpr int OPENVPN_LINE_BUDGET = 80;
constexpr int OTHER_LINE_BUDGET = 20;

}  // namespace

std::string without_secure(std::string_view text) {
    return replace_all(text, "secure", "");
}

LaunchOutcome watch_launch(const std::string& command, const ServerRecord& server) {
    PipedChild child = start_piped_shell_command(command);
    LineReader reader;
    reader.fd = child.output;
    std::string output;
    int lines = 0;
    const int max_lines =
        command.find("openvpn") != std::string::npos ? OPENVPN_LINE_BUDGET : OTHER_LINE_BUDGET;
    std::string server_name;
    bool up = false;
    try {
        const Json& name = server.at("name");
        server_name = name.is_string() ? name.get<std::string>() : name.dump();
        print_line("\r[+] Connecting to " + display_text(server_name) + " VPN server");
        flush_console();
        while (std::optional<std::string> line = read_output_line(reader)) {
            if (!is_valid_utf8(*line)) {
                throw ProtocolError("read command output: not UTF-8 text");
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
                // The shell gets SIGTERM; so does every process of the launch
                // that velmo may signal (sudo, which hands it on to the root
                // command), so that no OpenVPN goes on retrying behind a
                // reported failure.
                std::vector<pid_t> launch = descendants_of(child.pid);
                signal_child(child.pid, SIGTERM);
                for (pid_t process : launch) {
                    kill(process, SIGTERM);
                }
                break;
            }
        }
    } catch (...) {
        // The command goes on; keep its output flowing so that it never blocks.
        drain_in_background(child);
        throw;
    }
    if (up) {
        // The tunnel runs on; its output is read from now on in the background,
        // for news of the tunnel.
        watch_tunnel(child);
        return LaunchOutcome::up;
    }
    close(child.output);
    int status = wait_for_child(child.pid);
    // Ending well without the tunnel is a failure too: OpenVPN leaves with
    // status 0 when the server refuses the account, and the rewrite is in force.
    print_line("\n[-] Something went wrong.");
    if (DEBUG) {
        print_line(display_lines(without_secure(output)));
    }
    return status == 0 ? LaunchOutcome::ended_without_tunnel : LaunchOutcome::failed;
}

std::optional<int> execute_connection_command(const std::string& command,
                                              const ServerRecord& server) {
    if (watch_launch(command, server) == LaunchOutcome::failed) {
        return std::nullopt;
    }
    return 0;
}

}  // namespace velmo
