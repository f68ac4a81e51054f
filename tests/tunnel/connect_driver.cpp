// Runs one real `connect` for the launch tests, in a process of its own so that
// a test can end it with a signal and give it its own view of /usr/sbin.
//
// usage: velmo_connect_driver [--sbin DIR] [--connected] [--debug] [--unprepared] [--watch]
// The passphrase is the first line of standard input (read byte by byte, so
// the rest stays for the commands that share the console). /usr/sbin shows DIR
// in a mount namespace of the driver's own. Before connecting, the driver
// prepares the server as the session does (configure_tails: the profile and
// the firewall rewrite), unless --unprepared. --watch: once the tunnel is up,
// the driver waits at no menu but tells the tunnel's news as they come, until
// the tunnel ends. Standard error gets "connected=0|1" at the end, "prepared=0"
// with exit status 4 when the preparation refused, or "failure: KIND: TEXT"
// with exit status 3.

#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "firewall/firewall.h"
#include "platform/errors.h"
#include "session/settings.h"
#include "tunnel/tunnel.h"

namespace {

/// Tells the watched tunnel's news until its output has ended.
void watch_until_the_tunnel_ends() {
    for (int fd = velmo::tunnel_watch_fd(); fd >= 0; fd = velmo::tunnel_watch_fd()) {
        pollfd ready = {fd, POLLIN, 0};
        if (poll(&ready, 1, -1) < 0 && errno != EINTR) {
            throw velmo::SystemError("wait for the tunnel's news", errno);
        }
        velmo::report_tunnel_events();
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string sbin;
    bool prepare = true;
    bool watch = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--sbin") == 0 && i + 1 < argc) {
            sbin = argv[++i];
        } else if (std::strcmp(argv[i], "--connected") == 0) {
            velmo::CONNECTED = true;
        } else if (std::strcmp(argv[i], "--debug") == 0) {
            velmo::DEBUG = true;
        } else if (std::strcmp(argv[i], "--unprepared") == 0) {
            prepare = false;
        } else if (std::strcmp(argv[i], "--watch") == 0) {
            watch = true;
        }
    }
    if (!sbin.empty()) {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(sbin.c_str(), "/usr/sbin", nullptr, MS_BIND | MS_REC, nullptr) != 0) {
            std::perror("velmo_connect_driver: /usr/sbin");
            return 2;
        }
    }
    std::string password;
    char c;
    while (read(STDIN_FILENO, &c, 1) == 1 && c != '\n') {
        password.push_back(c);
    }
    velmo::ServerRecord server{
        {"address", "203.0.113.7"}, {"port", "1194"}, {"proto", "udp"}, {"name", "Alpha"}};
    try {
        if (prepare && !velmo::configure_tails(server, "alice")) {
            std::fflush(stdout);
            std::fprintf(stderr, "prepared=0\n");
            return 4;
        }
        velmo::connect(server, password);
        // As the menu that follows would.
        std::fflush(stdout);
        if (watch) {
            watch_until_the_tunnel_ends();
        }
    } catch (const velmo::Failure& failure) {
        std::fflush(stdout);
        std::fprintf(stderr, "failure: %s: %s\n", failure.kind(), failure.what());
        return 3;
    } catch (const std::exception& failure) {
        std::fflush(stdout);
        std::fprintf(stderr, "failure: other: %s\n", failure.what());
        return 3;
    }
    std::fflush(stdout);
    std::fprintf(stderr, "connected=%d\n", velmo::CONNECTED ? 1 : 0);
    return 0;
}
