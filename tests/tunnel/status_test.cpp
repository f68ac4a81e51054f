// The tunnel's news after a launch: what OpenVPN's lines mean, the notices
// that velmo gives while it waits at the menu, and what connect() makes of the
// tunnel it watches. OpenVPN is a scripted shell command, stepped through a
// FIFO; sudo, for connect(), is the recording one.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "firewall/firewall.h"
#include "firewall/support.h"
#include "harness/messages.h"
#include "platform/child_support.h"
#include "platform/process.h"
#include "session/settings.h"
#include "tunnel/tunnel.h"

namespace velmo {
namespace {

using support::ConsoleCapture;
using support::eventually;
using support::slurp;
using support::spill;
namespace says = test::says;

const std::string CONNECTING = says::connecting("Alpha");

const std::string RESTARTING = "SIGUSR1[soft,ping-restart] received, process restarting\n";
const std::string TOR_NOTE = std::string(TOR_NOT_STARTED_LINE);

struct EventCase {
    const char* line;
    char event;
};

// Catches a restart or a ready tunnel missed in OpenVPN's own words, root's
// note that Tor was not restarted missed, or news read into lines that carry
// none (OpenVPN's lines begin with a time stamp, so none of them is root's note).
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
        {"velmo: Tor could not be started", TUNNEL_TOR_NOT_RESTARTED},
        {"2024-05-06 10:05:02 velmo: Tor could not be started", 0},
        {"velmo: Tor could not be started again", 0},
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
        forget_tunnel();
        close(gate_fd_);
        CONNECTED = false;
    }

    /// Has OpenVPN print `lines` (ended by "end" to make it exit).
    void openvpn_says(const std::string& lines) {
        ASSERT_EQ(write(gate_fd_, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    }

    /// What report_tunnel_events prints once `events` news have arrived.
    static std::string news(int events) {
        EXPECT_TRUE(
            eventually([events] { return waiting_events() >= events; }, std::chrono::seconds(30)))
            << "news in 30 s: " << waiting_events() << " of " << events;
        ConsoleCapture console;
        report_tunnel_events();
        return console.finish();
    }
    static int waiting_events() {
        int count = 0;
        return ioctl(tunnel_watch_fd(), FIONREAD, &count) == 0 ? count : -1;
    }

    std::string dir_, gate_;
    int gate_fd_ = -1;
};

// Catches a restart told twice, a tunnel back that goes untold, an end that
// leaves the watch open, news that changes CONNECTED, or a tunnel taken to
// carry traffic while it is down or gone.
TEST_F(TunnelNews, TellsEachChangeOnceAndTheEnd) {
    CONNECTED = true;
    EXPECT_TRUE(tunnel_carries_traffic());
    openvpn_says(
        "[server] Inactivity timeout (--ping-restart), restarting\n"
        "SIGUSR1[soft,ping-restart] received, process restarting\n"
        "Restart pause, 5 second(s)\n"
        "SIGUSR1[soft,ping-restart] received, process restarting\n");
    EXPECT_EQ(news(2), says::TUNNEL_DOWN);
    EXPECT_FALSE(tunnel_carries_traffic());
    EXPECT_FALSE(tunnel_gone());
    openvpn_says("TUN/TAP device tun0 opened\nInitialization Sequence Completed\n");
    EXPECT_EQ(news(1), says::TUNNEL_UP_AGAIN);
    EXPECT_TRUE(tunnel_carries_traffic());
    openvpn_says("SIGTERM[hard,] received, process exiting\nend\n");
    EXPECT_EQ(news(1), says::TUNNEL_ENDED);
    EXPECT_FALSE(tunnel_carries_traffic());
    EXPECT_TRUE(tunnel_gone());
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
    EXPECT_EQ(news(1), says::TUNNEL_DOWN);
    openvpn_says("end\n");
    EXPECT_EQ(news(1), says::TUNNEL_ENDED);
}

// Catches root's note that Tor was not restarted lost, told as a change of
// the tunnel's state, told before the tunnel's return that it comes with
// (root prints it before the marker line, which may come in a later read), or
// told twice.
TEST_F(TunnelNews, TellsWhenTorWasNotRestartedForATunnelThatCameBack) {
    CONNECTED = true;
    openvpn_says(RESTARTING);
    EXPECT_EQ(news(1), says::TUNNEL_DOWN);
    openvpn_says(TOR_NOTE + "\n");
    EXPECT_EQ(news(1), "");
    openvpn_says("Initialization Sequence Completed\n");
    EXPECT_EQ(news(1), says::TUNNEL_UP_AGAIN + says::TOR_NOT_RESTARTED);
    openvpn_says(RESTARTING + TOR_NOTE + "\nInitialization Sequence Completed\n");
    EXPECT_EQ(news(3), says::TUNNEL_DOWN + says::TUNNEL_UP_AGAIN + says::TOR_NOT_RESTARTED);
    openvpn_says(RESTARTING + "Initialization Sequence Completed\n");
    EXPECT_EQ(news(2), says::TUNNEL_DOWN + says::TUNNEL_UP_AGAIN);
    EXPECT_FALSE(tunnel_gone());
    openvpn_says("end\n");
    EXPECT_EQ(news(1), says::TUNNEL_ENDED);
    EXPECT_TRUE(tunnel_gone());
}

// Catches news that the monitor had read already past the marker (in the same
// read as the marker line) lost when the tunnel's output goes on to the
// background watch.
TEST_F(TunnelNews, KeepsTheNewsThatCameWithTheMarker) {
    // The fixture's tunnel ends first: the gate is for one reader at a time.
    openvpn_says("end\n");
    EXPECT_EQ(news(1), says::TUNNEL_ENDED);
    {
        SCOPED_TRACE("handed to watch_tunnel");
        PipedChild quiet = start_piped_shell_command("read -r _ < " + gate_);
        watch_tunnel(quiet, RESTARTING);
        EXPECT_EQ(news(1), says::TUNNEL_DOWN);
        openvpn_says("end\n");
        EXPECT_EQ(news(1), says::TUNNEL_ENDED);
    }
    {
        SCOPED_TRACE("through watch_launch");
        ConsoleCapture console;
        // One write: the marker line and the news after it reach the monitor
        // in one read.
        ASSERT_EQ(watch_launch("printf 'Initialization Sequence Completed\\n" + RESTARTING +
                                   "'; read -r _ < " + gate_,
                               alpha()),
                  LaunchOutcome::up);
        console.finish();
        EXPECT_EQ(news(1), says::TUNNEL_DOWN);
        openvpn_says("end\n");
        EXPECT_EQ(news(1), says::TUNNEL_ENDED);
    }
}

// Catches news of a tunnel that velmo ends itself, a forgotten tunnel that
// velmo still believes runs, a new tunnel taken for gone, or a tunnel that
// blocks once nobody listens to its news.
TEST_F(TunnelNews, SaysNothingOfAForgottenTunnel) {
    EXPECT_FALSE(tunnel_gone());
    forget_tunnel();
    EXPECT_EQ(tunnel_watch_fd(), -1);
    EXPECT_TRUE(tunnel_gone());
    EXPECT_FALSE(tunnel_carries_traffic());
    openvpn_says(RESTARTING);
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
    EXPECT_FALSE(tunnel_gone());
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(dir_ + "/done"); }));
    second.finish();
    // The drain may still be reading the tail of the output: take news until it ends.
    ConsoleCapture third;
    EXPECT_TRUE(eventually([] {
        report_tunnel_events();
        return tunnel_watch_fd() == -1;
    }));
    EXPECT_EQ(third.finish(), says::TUNNEL_DOWN + says::TUNNEL_ENDED);
    EXPECT_TRUE(tunnel_gone());
}

/// The script of a "sudo bash -c '...'" command.
std::string script_of(const std::string& command) {
    const std::string head = "sudo bash -c '";
    EXPECT_EQ(command.rfind(head, 0), 0u) << command;
    return command.substr(head.size(), command.size() - head.size() - 1);
}

const std::string PASSPHRASE = "a passphrase";

/// connect() beside the watched tunnel: the recording sudo first on PATH,
/// OpenVPN present, and the firewall rewrite for the server written.
class ConnectBeside : public TunnelNews {
  protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(std::system("set -e; rm -rf /tmp/sbin-status; cp -a /usr/sbin /tmp/sbin-status; "
                              "rm -rf /tmp/sbin-status/openvpn; "
                              "printf '#!/bin/sh\\nexit 99\\n' > /tmp/sbin-status/openvpn; "
                              "chmod 755 /tmp/sbin-status/openvpn; "
                              "mount --bind /tmp/sbin-status /usr/sbin"),
                  0);
        const char* path = std::getenv("PATH");
        setenv(
            "PATH",
            (std::string(VELMO_RECORDING_SUDO_DIR) + ":" + (path ? path : "/usr/bin:/bin")).c_str(),
            1);
    }

    void SetUp() override {
        TunnelNews::SetUp();
        record_ = support::scratch_directory();
        setenv("VELMO_RECORD_DIR", record_.c_str(), 1);
        test::reset_client_files(test::tails_ferm());
        test::capture_stdout([] { ASSERT_TRUE(configure_ferm("203.0.113.7", "udp", "1194")); });
    }

    /// connect() with `part` as the launch's; what it printed.
    std::string connect_with(const std::string& part) {
        spill(record_ + "/launch.sh", part);
        ConsoleCapture console;
        connect(alpha(), PASSPHRASE);
        return console.finish();
    }

    /// The launch that the recording sudo saw, its hand-over path made ASKPASS.
    std::vector<nlohmann::json> calls() const {
        std::vector<nlohmann::json> seen;
        std::istringstream log(slurp(record_ + "/sudo.log"));
        for (std::string line; std::getline(log, line);) {
            seen.push_back(nlohmann::json::parse(line));
        }
        return seen;
    }

    std::string record_;
};

/// How the watched tunnel stands when connect() is called.
enum class Left { running, ended_untold, ended_told, forgotten };

struct BesideCase {
    const char* what;
    Left tunnel;
    std::string console;
    bool kill_step;
};

// Catches a running tunnel left running by a new connect, or a tunnel that has
// ended (told already or not yet) or that velmo ended itself taken for a
// running one: "Disconnecting" said and root's whole launch failing on a
// killall that finds no OpenVPN.
TEST_F(ConnectBeside, EndsTheRunningTunnelOnlyWhenOneRuns) {
    const BesideCase cases[] = {
        {"the tunnel runs", Left::running, says::DISCONNECTING + CONNECTING + says::FAILED, true},
        {"the tunnel ended, not told yet", Left::ended_untold,
         says::TUNNEL_ENDED + CONNECTING + says::FAILED, false},
        {"the tunnel ended and was told", Left::ended_told, CONNECTING + says::FAILED, false},
        {"velmo ended the tunnel", Left::forgotten, CONNECTING + says::FAILED, false},
    };
    for (const BesideCase& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        CONNECTED = true;
        switch (c.tunnel) {
            case Left::running:
                break;
            case Left::ended_untold:
                openvpn_says("end\n");
                EXPECT_TRUE(eventually([] { return waiting_events() >= 1; }));
                break;
            case Left::ended_told:
                openvpn_says("end\n");
                EXPECT_EQ(news(1), says::TUNNEL_ENDED);
                break;
            case Left::forgotten:
                forget_tunnel();
                break;
        }
        EXPECT_EQ(connect_with("exit 64\n"), c.console);
        std::vector<nlohmann::json> launches = calls();
        ASSERT_EQ(launches.size(), 1u);
        std::string askpass = launches[0].at("askpass");
        EXPECT_EQ(launches[0]["argv"][2],
                  script_of(compose_launch_command(c.kill_step ? "killall openvpn" : "",
                                                   "/tmp/config.ovpn", askpass,
                                                   *written_rewrite_digest())));
        // The launch ran: whatever OpenVPN velmo had is gone.
        EXPECT_TRUE(tunnel_gone());
        EXPECT_EQ(tunnel_watch_fd(), -1);
        EXPECT_TRUE(CONNECTED);
    }
}

// Catches a refused password that ends the watch of the tunnel that still
// runs, takes it for gone, changes CONNECTED, or leaves the hand-over behind.
TEST_F(ConnectBeside, WatchesTheOldTunnelOnWhenSudoRunsNothing) {
    CONNECTED = true;
    int watch = tunnel_watch_fd();
    EXPECT_EQ(connect_with("echo 'Sorry, try again.' >&2; exit 1\n"),
              says::DISCONNECTING + CONNECTING + says::NOT_DONE);
    ASSERT_EQ(calls().size(), 1u);
    std::string askpass = calls()[0].at("askpass");
    EXPECT_FALSE(support::entry_exists_at(askpass.substr(0, askpass.rfind('/'))));
    EXPECT_TRUE(CONNECTED);
    EXPECT_FALSE(tunnel_gone());
    EXPECT_EQ(tunnel_watch_fd(), watch);
    openvpn_says(RESTARTING);
    EXPECT_EQ(news(1), says::TUNNEL_DOWN);
    openvpn_says("end\n");
    EXPECT_EQ(news(1), says::TUNNEL_ENDED);
}

}  // namespace
}  // namespace velmo
