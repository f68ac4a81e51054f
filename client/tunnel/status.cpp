/*
 * Follows the tunnel whose launch has completed. watch_tunnel hands the launch's output to a
 * background drain, which classifies each line with tunnel_event_of and writes one event byte to
 * watch_fd. report_tunnel_events reads the pending bytes and prints a notice only when the state
 * changes. watched_state, gone and tor_notice_pending are shared by every function here, and each
 * watch_tunnel resets them for the new tunnel. forget_tunnel is for a tunnel that velmo ended
 * itself.
 */
#include <net/if.h>
#include <unistd.h>

#include <cerrno>

#include "platform/console.h"
#include "platform/drain.h"
#include "platform/errors.h"
#include "tunnel/tunnel.h"

namespace velmo {

namespace {

/// OpenVPN's words when it drops the tunnel to bring it back (ping-restart,
/// connection reset, TLS error, a restart the server asked for).
constexpr std::string_view RESTARTING = "process restarting";
// if_nametoindex returns 0 when no interface has this name.
constexpr const char* TUNNEL_DEVICE = "tun0";

enum class TunnelState { up, down, ended };

// Holds -1 while no tunnel is watched. The state starts as up because watching begins only after
// the marker.
int watch_fd = -1;
TunnelState watched_state = TunnelState::up;
/// velmo ended the last tunnel's OpenVPN itself, or saw it end.
bool gone = false;
/// Root said that Tor does not run; told once the marker that follows has
/// been, so that the tunnel's news comes first.
bool tor_notice_pending = false;

void notice(TunnelState state) {
    switch (state) {
        case TunnelState::down:
            print_line(
                "\n[-] The VPN tunnel is down and OpenVPN is trying to bring it back. Tor is cut "
                "off until it is back, or until option 2 puts Tails' firewall back.");
            break;
        case TunnelState::up:
            print_line("\n[+] The VPN tunnel is up again.");
            break;
        case TunnelState::ended:
            print_line(
                "\n[-] OpenVPN has ended and the VPN tunnel is gone. Tor is cut off until option 2 "
                "puts Tails' firewall back.");
            break;
    }
}

void stop_watching() {
    if (watch_fd >= 0) {
        close(watch_fd);
        watch_fd = -1;
    }
}

}  // namespace

// The first match wins, so root's exact line comes first and a marker beats a restart. For
// example, "velmo: Tor could not be started" gives 't', and a line holding "process restarting"
// gives 'd'.
char tunnel_event_of(std::string_view line) noexcept {
    if (line == TOR_NOT_STARTED_LINE) {
        return TUNNEL_TOR_NOT_RESTARTED;
    }
    if (line.find(SUCCESS_MARKER) != std::string_view::npos) {
        return TUNNEL_UP;
    }
    if (line.find(RESTARTING) != std::string_view::npos) {
        return TUNNEL_DOWN;
    }
    return 0;
}

// The earlier descriptor is closed first so that only the new tunnel's bytes arrive. A Tor notice
// still pending from the old tunnel is dropped.
void watch_tunnel(PipedChild child, std::string pending) {
    stop_watching();
    tor_notice_pending = false;
    watch_fd = watch_in_background(child, std::move(pending), tunnel_event_of, TUNNEL_ENDED);
    watched_state = TunnelState::up;
    gone = false;
}

void forget_tunnel() {
    stop_watching();
    gone = true;
}

// A down tunnel is not gone, because OpenVPN is still retrying.
bool tunnel_gone() {
    return gone || watched_state == TunnelState::ended;
}

// After the drain ends, watch_fd is -1, so this is false even though the state stays ended.
bool tunnel_carries_traffic() {
    return !gone && watch_fd >= 0 && watched_state == TunnelState::up;
}

int tunnel_watch_fd() {
    return watch_fd;
}

// Applies every byte in order, and only changes print. Bytes 'd','d','u' print two notices. A read
// of 0 means the drain closed, and EAGAIN means there is no more news for now.
bool report_tunnel_events() {
    bool told = false;
    bool marker_or_end = false;
    auto become = [&](TunnelState state) {
        if (state != watched_state) {
            watched_state = state;
            notice(state);
            told = true;
        }
    };
    while (watch_fd >= 0) {
        char events[64];
        ssize_t got = read(watch_fd, events, sizeof events);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN) {
                break;
            }
            throw SystemError("read the tunnel's events", errno);
        }
        if (got == 0) {
            // The drain is gone, and with it the tunnel's output.
            become(TunnelState::ended);
            marker_or_end = true;
            stop_watching();
            break;
        }
        for (ssize_t i = 0; i < got; ++i) {
            if (events[i] == TUNNEL_UP) {
                become(TunnelState::up);
                marker_or_end = true;
            } else if (events[i] == TUNNEL_DOWN) {
                become(TunnelState::down);
            } else if (events[i] == TUNNEL_ENDED) {
                become(TunnelState::ended);
                marker_or_end = true;
            } else if (events[i] == TUNNEL_TOR_NOT_RESTARTED) {
                tor_notice_pending = true;
            }
        }
    }
    // The Tor notice waits for a marker or the end. Bytes 't','u' print "up again" first and then
    // the Tor notice, while a lone 't' stays pending for a later call.
    if (tor_notice_pending && marker_or_end) {
        tor_notice_pending = false;
        print_line(
            "\n[-] Tor could not be restarted after the VPN tunnel came back, and reaches nothing "
            "until it runs. Option 2 disconnects and starts it.");
        told = true;
    }
    flush_console();
    return told;
}

bool tunnel_device_present() {
    return if_nametoindex(TUNNEL_DEVICE) != 0;
}

}  // namespace velmo
