#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "platform/console.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "session/settings.h"
#include "tunnel/tunnel.h"

namespace velmo {

namespace {

constexpr std::string_view INSTALL_STEP = "apt-get -qq install openvpn 2> /dev/null";
constexpr std::string_view KILL_STEP = "killall openvpn";
constexpr std::string_view UPDATE_COMMAND = "sudo bash -c 'apt update'";

/// Paths of the passphrase hand-over while it exists, in plain buffers that
/// the signal handler can read; changed only with the fatal signals held back.
char handover_dir[2048];
char handover_file[2048];

void remove_handover() noexcept {
    if (handover_file[0] != '\0') {
        unlink(handover_file);
    }
    if (handover_dir[0] != '\0') {
        rmdir(handover_dir);
    }
}

/// Removes the hand-over and forgets its paths.
void discard_handover() noexcept {
    FatalSignalBlock block;
    remove_handover();
    handover_file[0] = '\0';
    handover_dir[0] = '\0';
}

bool is_plain_path(std::string_view path) {
    return !path.empty() && path.find_first_not_of(
                                "abcdefghijklmnopqrstuvwxyz"
                                "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                "0123456789/._-") == std::string_view::npos;
}

/// The system's temporary directory, when its path can stand unquoted in the
/// launch command; "/tmp" otherwise.
std::string temporary_directory() {
    const char* configured = std::getenv("TMPDIR");
    if (configured && configured[0] == '/' && is_plain_path(configured) &&
        std::strlen(configured) < 1024) {
        return configured;
    }
    return "/tmp";
}

/// `length` letters and digits from the kernel's random source.
std::string random_name(size_t length) {
    static constexpr std::string_view ALPHABET =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string name;
    while (name.size() < length) {
        unsigned char bytes[64];
        ssize_t got = getrandom(bytes, sizeof bytes, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw SystemError("read random bytes", errno);
        }
        for (ssize_t i = 0; i < got && name.size() < length; ++i) {
            // 248 = 4 * 62: larger values would favour the first letters.
            if (bytes[i] < 248) {
                name.push_back(ALPHABET[bytes[i] % ALPHABET.size()]);
            }
        }
    }
    return name;
}

void remember(char (&buffer)[2048], const std::string& path) {
    path.copy(buffer, path.size());
    buffer[path.size()] = '\0';
}

/// Creates a fresh 0700 directory holding a 0600 file with `password` and a
/// line end; returns the file's path.
std::string create_handover(const std::string& password) {
    const std::string base = temporary_directory();
    FatalSignalBlock block;
    std::string dir;
    for (int attempt = 0;; ++attempt) {
        dir = base + "/velmo-" + random_name(16);
        if (mkdir(dir.c_str(), 0700) == 0) {
            break;
        }
        int err = errno;
        if (err != EEXIST || attempt == 99) {
            throw SystemError("create a private directory in " + base, err);
        }
    }
    remember(handover_dir, dir);
    std::string file = dir + "/askpass";
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        int err = errno;
        throw SystemError("create " + file, err);
    }
    remember(handover_file, file);
    try {
        write_all(fd, password + "\n", "write " + file);
    } catch (...) {
        close(fd);
        throw;
    }
    if (close(fd) != 0) {
        int err = errno;
        throw SystemError("write " + file, err);
    }
    return file;
}

/// Set from the moment Tor is told to stop until it has been brought back; the
/// handler of connect's guard reads it, so it means nothing outside connect.
volatile sig_atomic_t tor_held_stopped = 0;

/// What a fatal signal during a launch undoes before it ends velmo.
void clean_up_launch() noexcept {
    remove_handover();
    if (tor_held_stopped) {
        // A restart, not a start: it waits for a Tor that a stop interrupted
        // by the same signal may still be ending.
        run_shell_command_in_handler(TOR_RESTART_COMMAND.data());
    }
}

}  // namespace

std::string compose_launch_command(std::string_view first_step, std::string_view profile,
                                   std::string_view askpass) {
    std::string chain;
    if (!first_step.empty()) {
        chain += first_step;
        chain += " && ";
    }
    chain += "mv -f /tmp/ferm.conf /etc/ferm/ferm.conf && /etc/init.d/ferm restart && ";
    chain += "openvpn --config ";
    chain += profile;
    chain += " --askpass ";
    chain += askpass;
    return "sudo bash -c '" + chain + "'";
}

void connect(const ServerRecord& server, const std::string& password) {
    std::string_view first_step;
    if (!path_exists(std::string(OPENVPN_PROGRAM))) {
        print_line("[-] OpenVPN is not installed.");
        print_line("[+] OpenVPN will be installed using apt... this will take a while\n");
        run_shell_command(std::string(UPDATE_COMMAND));
        first_step = INSTALL_STEP;
    } else if (CONNECTED) {
        print_line("[+] Disconnecting from current VPN server.");
        first_step = KILL_STEP;
    }
    // Whatever runs now is no longer news: the old tunnel is ended or left aside.
    stop_watching_tunnel();
    // Whatever ends velmo from here on, a Ctrl+C among them, leaves neither the
    // passphrase on disk nor Tor stopped.
    FatalSignalGuard guard(clean_up_launch);
    tor_held_stopped = first_step != INSTALL_STEP;
    const bool stopped = tor_held_stopped && stop_tor();
    LaunchOutcome outcome = LaunchOutcome::failed;
    try {
        try {
            std::string askpass = create_handover(password);
            outcome =
                watch_launch(compose_launch_command(first_step, OVPN_CONFIG_FILE, askpass), server);
        } catch (...) {
            discard_handover();
            throw;
        }
        discard_handover();
    } catch (...) {
        if (stopped) {
            // Tor must not stay stopped because this attempt failed; the
            // failure itself is what gets reported.
            try {
                std::string ignored;
                run_shell_command_collected(std::string(TOR_START_COMMAND), ignored);
            } catch (...) {
            }
        }
        tor_held_stopped = 0;
        throw;
    }
    if (stopped || outcome == LaunchOutcome::up) {
        bring_back_tor(stopped);
    }
    tor_held_stopped = 0;
}

bool stop_tor() {
    std::string output;
    return run_shell_command_collected(std::string(TOR_STOP_COMMAND), output) == 0;
}

void bring_back_tor(bool stopped) {
    std::string output;
    if (run_shell_command_collected(std::string(stopped ? TOR_START_COMMAND : TOR_RESTART_COMMAND),
                                    output) == 0) {
        return;
    }
    if (!stopped) {
        print_line(
            "\n[-] Tor could not be restarted: it may take a few minutes to reach the network "
            "through the tunnel.");
    } else if (CONNECTED) {
        print_line(
            "\n[-] Tor could not be started again, and reaches nothing until it runs. Option 2 "
            "disconnects and starts it.");
    } else {
        print_line(
            "\n[-] Tor could not be started again, and reaches nothing until it runs. Option 3 "
            "puts Tails' firewall back and starts it.");
    }
    if (DEBUG) {
        print_line(display_lines(output));
    }
}

}  // namespace velmo
