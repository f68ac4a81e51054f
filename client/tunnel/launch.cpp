#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "firewall/firewall.h"
#include "firewall/host.h"
#include "platform/console.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/signals.h"
#include "session/settings.h"
#include "tunnel/tunnel.h"

namespace velmo {

namespace {

constexpr std::string_view INSTALL_STEP = "apt-get -qq install openvpn 2> /dev/null";
constexpr std::string_view KILL_STEP = "killall openvpn";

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

/// What a fatal signal during a launch undoes before it ends velmo: the
/// passphrase leaves the disk, and root is told to end the launch (sudo hands
/// SIGTERM on to root's shell, which ends OpenVPN and starts Tor again).
void clean_up_launch() noexcept {
    remove_handover();
    if (pid_t launch = running_launch_process; launch > 0) {
        kill(launch, SIGTERM);
    }
}

/// Root's reader of OpenVPN's output: every line goes on unchanged, and a line
/// with the marker goes on only once Tor has been started (first tunnel) or
/// restarted (the tunnel came back), after TOR_NOT_STARTED_LINE when that
/// failed. mawk reads a pipe line by line only when told to.
std::string output_reader() {
    std::string reader = "$a -v m=\"";
    reader += SUCCESS_MARKER;
    reader +=
        "\" -v k=\": >$u/up\" "
        "-v t=\"/etc/init.d/tor start >/dev/null 2>&1 </dev/null 3<&-\" "
        "-v g=\"/etc/init.d/tor restart >/dev/null 2>&1 </dev/null 3<&-\" "
        "-v e=\"";
    reader += TOR_NOT_STARTED_LINE;
    reader += "\" \"index(\\$0, m) { if (!n++) system(k); if (system(n > 1 ? g : t)) print e } ";
    reader += "{ print; fflush() }\"";
    return reader;
}

}  // namespace

std::string compose_launch_command(std::string_view first_step, std::string_view profile,
                                   std::string_view askpass, std::string_view rewrite_digest) {
    // Root's shell: its errors join the output; fd 3 is velmo's end of
    // standard input, which closes when velmo is done with the launch or gone;
    // a write to velmo's pipe once velmo is gone fails instead of ending the
    // writer (ferm's init script among them) half-way.
    // $u is root's own scratch folder (up: a marker was seen; w: the launch
    // still watches fd 3), $h tells that Tor was stopped, $r is the reader.
    std::string script =
        "exec 2>&1 3<&0; trap \"\" PIPE; s=64; h=0; r=; trap \"exit \\$s\" EXIT; "
        "u=$(mktemp -d /run/velmo.XXXXXXXX) || exit; "
        "a=\"mawk -W interactive\"; command -v mawk >/dev/null || a=awk; "
        "tor_service() { /etc/init.d/tor \"$1\" >/dev/null 2>&1 </dev/null 3<&-; }; "
        "finish() { rm -f \"$u/w\"; [ $h = 0 ] || [ -e \"$u/up\" ] || tor_service start || "
        "s=$((s | 2)); rm -rf \"$u\"; exit $s; }; "
        "interrupted() { killall -q openvpn; [ -z \"$r\" ] || wait $r; exit; }; "
        "trap finish EXIT; trap \"s=\\$((s | 4)); interrupted\" INT; "
        "trap \"s=\\$((s | 8)); interrupted\" QUIT; trap interrupted TERM HUP; ";
    script += INSTALL_FERM_CONF_FUNCTION;
    script += "; ";
    if (first_step == INSTALL_STEP) {
        script += first_step;
        script += " && ";
    }
    script += "{ h=1; tor_service stop; true; } && ";
    if (!first_step.empty() && first_step != INSTALL_STEP) {
        script += first_step;
        script += " && ";
    }
    script += install_ferm_conf_step(FERM_REWRITE, rewrite_digest);
    script += " && /etc/init.d/ferm restart && { : >\"$u/w\"; ";
    // Should velmo go before the tunnel is up, nothing is left trying as root:
    // OpenVPN is ended until the launch is over (it may start just after).
    script +=
        "( read -r _ <&3; while [ -e \"$u/w\" ] && [ ! -e \"$u/up\" ]; do killall -q openvpn; "
        "sleep 0.2; done ) >/dev/null 2>&1 & ";
    script += "openvpn --config ";
    script += profile;
    script += " --askpass ";
    script += askpass;
    // tee -p goes on reading once velmo is gone, so that the reader and
    // OpenVPN never block or die on a closed pipe.
    script += " 2>&1 </dev/null | " + output_reader() + " | tee -p /dev/null & r=$!; wait $r; }";
    return "sudo bash -c '" + script + "'";
}

void connect(const ServerRecord& server, const std::string& password) {
    // News of the tunnel that came in meanwhile: whether one still runs.
    report_tunnel_events();
    std::string_view first_step;
    if (!path_exists(std::string(OPENVPN_PROGRAM))) {
        print_line("[-] OpenVPN is not installed.");
        print_line("[+] OpenVPN will be installed using apt... this will take a while\n");
        if (!run_root_command(root_command("apt update", RootInterrupts::end_the_command)).ran) {
            report_not_done();
            return;
        }
        first_step = INSTALL_STEP;
    } else if (CONNECTED && !tunnel_gone()) {
        print_line("[+] Disconnecting from current VPN server.");
        first_step = KILL_STEP;
    }
    std::optional<std::string> digest = written_rewrite_digest();
    if (!digest) {
        throw SystemError("launch: no firewall rewrite was written for this server");
    }
    // Whatever ends velmo from here on, a Ctrl+C among them, leaves neither the
    // passphrase on disk nor a launch behind that root would not end.
    FatalSignalGuard guard(clean_up_launch);
    LaunchOutcome outcome = LaunchOutcome::failed;
    try {
        std::string askpass = create_handover(password);
        outcome = watch_launch(
            compose_launch_command(first_step, OVPN_CONFIG_FILE, askpass, *digest), server, true);
    } catch (...) {
        discard_handover();
        throw;
    }
    discard_handover();
    if (outcome == LaunchOutcome::failed || outcome == LaunchOutcome::ended_without_tunnel) {
        // The launch ran: the OpenVPN of an earlier tunnel has been ended.
        forget_tunnel();
    }
}

void report_tor_not_started() {
    print_line(CONNECTED
                   ? "\n[-] Tor could not be started again, and reaches nothing until it runs. "
                     "Option 2 disconnects and starts it."
                   : "\n[-] Tor could not be started again, and reaches nothing until it runs. "
                     "Option 3 puts Tails' firewall back and starts it.");
}

}  // namespace velmo
