// The tunnel's news after a launch: what OpenVPN's lines mean, and the notices
// that velmo gives while it waits at the menu. OpenVPN is a scripted shell
// command, stepped through a FIFO.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/child_support.h"
#include "session/settings.h"
#include "tunnel/tunnel.h"

namespace velmo {
namespace {

using support::ConsoleCapture;
using support::eventually;

const std::string DOWN =
    "\n[-] The VPN tunnel is down and OpenVPN is trying to bring it back. Tor is cut off until "
    "it is back, until you connect again, or until option 2 puts Tails' firewall back.\n";
const std::string UP_AGAIN = "\n[+] The VPN tunnel is up again.\n";
const std::string ENDED =
    "\n[-] OpenVPN has ended and the VPN tunnel is gone. Tor is cut off until you connect "
    "again, or until option 2 puts Tails' firewall back.\n";

struct EventCase {
    const char* line;
    char event;
};

// Catches a restart or a ready tunnel missed in OpenVPN's own words, or news
// read into lines that carry none.
TEST(TunnelEventOf, TellsReadyAndRestartingLinesFromTheRest) {
    const EventCase cases[] = {
        {"2024-05-06 10:00:02 Initialization Sequence Completed", TUNNEL_UP},
        {"Initialization Sequence Completed With Errors ( see "
         "http://openvpn.net/faq.html#dhcpclientserv )",
         TUNNEL_UP},
        {"2024-05-06 10:05:00 SIGUSR1[soft,ping-restart] received, process restarting",
         TUNNEL_DOWN},
        {"SIGUSR1[soft,connection-reset] received, process restarting", TUNNEL_DOWN},
        {"SIGUSR1[soft,tls-error] received, process restarting", TUNNEL_DOWN},
        {"SIGHUP[hard,] received, process restarting", TUNNEL_DOWN},
        {"[server] Inactivity timeout (--ping-restart), restarting", 0},
        {"Restart pause, 5 second(s)", 0},
        {"SIGTERM[hard,] received, process exiting", 0},
        {"initialization sequence completed", 0},
        {"", 0},
    };
    for (const EventCase& c : cases) {
        EXPECT_EQ(tunnel_event_of(c.line), c.event) << c.line;
    }
}

ServerRecord alpha() {
    return ServerRecord{
        {"address", "203.0.113.7"}, {"port", "1194"}, {"proto", "udp"}, {"name", "Alpha"}};
}

/// A tunnel whose OpenVPN prints what the test writes into a FIFO, line by line.
class TunnelNews : public ::testing::Test {
  protected:
    void SetUp() override {
        CONNECTED = false;
        DEBUG = false;
        dir_ = support::scratch_directory();
        gate_ = dir_ + "/gate";
        ASSERT_EQ(mkfifo(gate_.c_str(), 0600), 0);
        // Opened both ways, so that neither side waits for the other to open.
        gate_fd_ = open(gate_.c_str(), O_RDWR);
        ConsoleCapture console;
        ASSERT_EQ(watch_launch("echo 'Initialization Sequence Completed'; "
                               "while IFS= read -r line; do "
                               "[ \"$line\" = end ] && exit 0; echo \"$line\"; done < " +
                                   gate_,
                               alpha()),
                  LaunchOutcome::up);
        console.finish();
    }
    void TearDown() override {
        stop_watching_tunnel();
        close(gate_fd_);
        CONNECTED = false;
    }

    /// Has OpenVPN print `lines` (ended by "end" to make it exit).
    void openvpn_says(const std::string& lines) {
        ASSERT_EQ(write(gate_fd_, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    }

    /// What report_tunnel_events prints once the news has arrived.
    std::string news() {
        pollfd ready = {tunnel_watch_fd(), POLLIN, 0};
        EXPECT_EQ(poll(&ready, 1, 10000), 1) << "no news in 10 s";
        // Every line of one write arrives before OpenVPN's next read.
        usleep(100000);
        ConsoleCapture console;
        report_tunnel_events();
        return console.finish();
    }

    std::string dir_, gate_;
    int gate_fd_ = -1;
};

// Catches a restart told twice, a tunnel back that goes untold, an end that
// leaves the watch open, or news that changes CONNECTED.
TEST_F(TunnelNews, TellsEachChangeOnceAndTheEnd) {
    CONNECTED = true;
    openvpn_says(
        "[server] Inactivity timeout (--ping-restart), restarting\n"
        "SIGUSR1[soft,ping-restart] received, process restarting\n"
        "Restart pause, 5 second(s)\n"
        "SIGUSR1[soft,ping-restart] received, process restarting\n");
    EXPECT_EQ(news(), DOWN);
    openvpn_says("TUN/TAP device tun0 opened\nInitialization Sequence Completed\n");
    EXPECT_EQ(news(), UP_AGAIN);
    openvpn_says("SIGTERM[hard,] received, process exiting\nend\n");
    EXPECT_EQ(news(), ENDED);
    // Once the drain is gone, the watch is closed (and says nothing more).
    ConsoleCapture after;
    EXPECT_TRUE(eventually([] {
        report_tunnel_events();
        return tunnel_watch_fd() == -1;
    }));
    EXPECT_EQ(after.finish(), "");
    EXPECT_TRUE(CONNECTED);
}

// Catches an end told after the tunnel went down first, or a silent end.
TEST_F(TunnelNews, TellsTheEndOfATunnelThatWasDown) {
    openvpn_says("SIGUSR1[soft,connection-reset] received, process restarting\n");
    EXPECT_EQ(news(), DOWN);
    openvpn_says("end\n");
    EXPECT_EQ(news(), ENDED);
}

// Catches news of a tunnel that velmo ends itself, or a tunnel that blocks once
// nobody listens to its news.
TEST_F(TunnelNews, SaysNothingOnceVelmoStopsWatching) {
    stop_watching_tunnel();
    EXPECT_EQ(tunnel_watch_fd(), -1);
    openvpn_says("SIGUSR1[soft,ping-restart] received, process restarting\n");
    std::string loud =
        "yes 'SIGUSR1[soft,ping-restart] received, process restarting' | "
        "head -c 8388608; touch " +
        dir_ + "/done";
    ConsoleCapture console;
    EXPECT_FALSE(report_tunnel_events());
    openvpn_says("end\n");
    EXPECT_EQ(console.finish(), "");
    // A second tunnel that keeps restarting unread: its news fill their pipe, and
    // the tunnel goes on.
    ConsoleCapture second;
    ASSERT_EQ(watch_launch("echo 'Initialization Sequence Completed'; " + loud, alpha()),
              LaunchOutcome::up);
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(dir_ + "/done"); }));
    second.finish();
    // The drain may still be reading the tail of the output: take news until it ends.
    ConsoleCapture third;
    EXPECT_TRUE(eventually([] {
        report_tunnel_events();
        return tunnel_watch_fd() == -1;
    }));
    EXPECT_EQ(third.finish(), DOWN + ENDED);
}

}  // namespace
}  // namespace velmo
