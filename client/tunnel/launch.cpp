#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/console.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/process.h"
#include "session/settings.h"
#include "tunnel/tunnel.h"

namespace velmo {

namespace {

constexpr std::string_view INSTALL_STEP = "apt-get -qq install openvpn 2> /dev/null";
constexpr std::string_view KILL_STEP = "killall openvpn";
constexpr std::string_view UPDATE_COMMAND = "sudo bash -c 'apt update'";

/// Paths of the passphrase hand-over, kept in plain buffers so that a signal
/// handler can remove them.
char handover_dir[4096];
char handover_file[4096];

void remove_handover() noexcept {
    if (handover_file[0] != '\0') {
        unlink(handover_file);
    }
    if (handover_dir[0] != '\0') {
        rmdir(handover_dir);
    }
}

bool is_plain_path(std::string_view path) {
    return !path.empty() && path.find_first_not_of("abcdefghijklmnopqrstuvwxyz"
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

/// Creates a fresh 0700 directory holding a 0600 file with `password` and a
/// line end; fills handover_dir and handover_file.
std::string create_handover(const std::string& password) {
    std::string pattern = temporary_directory() + "/velmo-XXXXXXXXXX";
    std::vector<char> dir(pattern.begin(), pattern.end());
    dir.push_back('\0');
    if (!mkdtemp(dir.data())) {
        throw SystemError("create a private directory in " + temporary_directory(), errno);
    }
    std::string file = std::string(dir.data()) + "/askpass";
    std::strcpy(handover_dir, dir.data());
    std::strcpy(handover_file, file.c_str());
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw SystemError("create " + file, errno);
    }
    try {
        write_all(fd, password + "\n", "write " + file);
    } catch (...) {
        close(fd);
        throw;
    }
    if (close(fd) != 0) {
        throw SystemError("write " + file, errno);
    }
    return file;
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
    FatalSignalGuard guard(remove_handover);
    try {
        std::string askpass = create_handover(password);
        execute_connection_command(compose_launch_command(first_step, OVPN_CONFIG_FILE, askpass),
                                   server);
    } catch (...) {
        remove_handover();
        handover_file[0] = handover_dir[0] = '\0';
        throw;
    }
    remove_handover();
    handover_file[0] = handover_dir[0] = '\0';
}

}  // namespace velmo
