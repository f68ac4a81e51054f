#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <thread>

#include "platform/child_support.h"
#include "platform/errors.h"
#include "session/settings.h"
#include "tunnel/tunnel.h"

namespace velmo {
namespace {

using support::ConsoleCapture;
using support::eventually;
using support::slurp;

const std::string CONNECTING = "\r[+] Connecting to Alpha VPN server\n";
const std::string CONNECTED_TEXT =
    "\n[+] Connected to Alpha VPN server.\n"
    "[*] Use option 2 to disconnect, 4 to quit. Do NOT use CTRL + C to quit the program.\n";
const std::string FAILED = "\n[-] Something went wrong.\n";

ServerRecord alpha() {
    return ServerRecord{
        {"address", "203.0.113.7"}, {"port", "1194"}, {"proto", "udp"}, {"name", "Alpha"}};
}

/// Shell text that prints "line 1" to "line N".
std::string numbered_lines(int count) {
    return "i=1; while [ $i -le " + std::to_string(count) +
           " ]; do echo \"line $i\"; i=$((i+1)); done; ";
}

/// A loop that only a signal ends.
const std::string FOREVER = "while :; do sleep 1; done";

/// Waits until this process has no child left, zombies included.
::testing::AssertionResult no_child_remains() {
    if (eventually([] { return support::own_children().empty(); })) {
        return ::testing::AssertionSuccess();
    }
    std::string left;
    for (const auto& child : support::own_children()) {
        left += " " + std::to_string(child.pid) + ":" + child.state;
    }
    return ::testing::AssertionFailure() << "children left (pid:state):" << left;
}

/// Resets the flags around each test.
class Monitor : public ::testing::Test {
  protected:
    void SetUp() override {
        CONNECTED = false;
        DEBUG = false;
        dir_ = support::scratch_directory();
    }
    void TearDown() override {
        CONNECTED = false;
        DEBUG = false;
    }
    std::string dir_;
};

struct OutcomeCase {
    const char* what;
    std::string command;
    bool connected_before;
    std::string console;
    std::optional<int> result;
    bool connected_after;
};

// Catches wrong budgets, marker/budget order, marker matching, status rules or CONNECTED,
// and an end without the tunnel (status 0: a refused account) that goes unreported.
TEST_F(Monitor, DecidesTheOutcomeFromLinesAndStatus) {
    const std::string marker = "Initialization Sequence Completed";
    const OutcomeCase cases[] = {
        {"marker on line 5", "printf 'a\\nb\\nc\\nd\\n" + marker + "\\n'", false,
         CONNECTING + "....." + CONNECTED_TEXT, 0, true},
        {"marker on line 80 of an openvpn command",
         numbered_lines(79) + "echo '" + marker + "' # openvpn", false,
         CONNECTING + std::string(80, '.') + CONNECTED_TEXT, 0, true},
        {"marker on line 21 without openvpn",
         numbered_lines(20) + "echo '" + marker + "'; " + FOREVER, false,
         CONNECTING + std::string(20, '.') + FAILED, std::nullopt, false},
        {"20 lines without openvpn", numbered_lines(30) + FOREVER, false,
         CONNECTING + std::string(20, '.') + FAILED, std::nullopt, false},
        {"20 lines for OPENVPN in capitals", numbered_lines(30) + FOREVER + " # OPENVPN", true,
         CONNECTING + std::string(20, '.') + FAILED, std::nullopt, true},
        {"no output, status 1", "exit 1", false, CONNECTING + FAILED, std::nullopt, false},
        {"no output, status 1, connected before", "exit 1", true, CONNECTING + FAILED, std::nullopt,
         true},
        {"status 0 without marker", "echo one; echo two", false, CONNECTING + ".." + FAILED, 0,
         false},
        {"status 0 without marker, connected before", "echo one; echo two", true,
         CONNECTING + ".." + FAILED, 0, true},
        {"lines, then status 3", "echo one; echo two >&2; exit 3", false,
         CONNECTING + ".." + FAILED, std::nullopt, false},
        {"marker after a time stamp", "echo 'Mon May  6 10:00:00 2024 " + marker + " now'", false,
         CONNECTING + "." + CONNECTED_TEXT, 0, true},
        {"marker in other letter case", "echo 'initialization sequence completed'", false,
         CONNECTING + "." + FAILED, 0, false},
        {"\\r\\n and lone \\r line ends", "printf 'one\\r\\ntwo\\rthree\\r\\n" + marker + "\\r\\n'",
         false, CONNECTING + "...." + CONNECTED_TEXT, 0, true},
        {"unterminated last line", "printf 'one\\ntwo'; exit 4", false, CONNECTING + ".." + FAILED,
         std::nullopt, false},
    };
    for (const OutcomeCase& c : cases) {
        CONNECTED = c.connected_before;
        ConsoleCapture console;
        std::optional<int> result = execute_connection_command(c.command, alpha());
        EXPECT_EQ(console.finish(), c.console) << c.what;
        EXPECT_EQ(result, c.result) << c.what;
        EXPECT_EQ(CONNECTED, c.connected_after) << c.what;
    }
    EXPECT_TRUE(no_child_remains());
}

// Catches a misplaced debug echo, or a dump that keeps or over-cuts "secure".
TEST_F(Monitor, DebugEchoesEachLineAndDumpsTheOutputWithoutSecure) {
    DEBUG = true;
    ConsoleCapture console;
    std::optional<int> result = execute_connection_command(
        "printf 'WARNING: insecure cipher\\r\\nsecure secured\\rsesecurecure\\n'; "
        "echo 'Secure stays' >&2; printf 'last'; exit 1",
        alpha());
    EXPECT_EQ(result, std::nullopt);
    EXPECT_EQ(console.finish(), CONNECTING +
                                    "WARNING: insecure cipher\n\n."
                                    "secure secured\n\n."
                                    "sesecurecure\n\n."
                                    "Secure stays\n\n."
                                    "last\n." +
                                    FAILED +
                                    "WARNING: in cipher\n"
                                    " d\n"
                                    "secure\n"
                                    "Secure stays\n"
                                    "last\n");
}

// Catches a debug success that dumps the output or misses an echo.
TEST_F(Monitor, DebugEchoesTheMarkerLineBeforeItsDot) {
    DEBUG = true;
    ConsoleCapture console;
    EXPECT_EQ(execute_connection_command("echo starting; echo 'Initialization Sequence Completed'",
                                         alpha()),
              0);
    EXPECT_EQ(console.finish(), CONNECTING +
                                    "starting\n\n."
                                    "Initialization Sequence Completed\n\n." +
                                    CONNECTED_TEXT);
    EXPECT_TRUE(CONNECTED);
}

// Catches a budget end that signals velmo's own group, spares the shell, or leaves the
// processes the launch started (sudo and the root OpenVPN behind it) running on.
TEST_F(Monitor, EndsTheShellAndWhatItStartedWhenTheBudgetIsUsedUp) {
    std::string command = "sleep 1000 >/dev/null 2>&1 & echo $! > " + dir_ + "/grandchild; " +
                          numbered_lines(80) + "wait # openvpn";
    ConsoleCapture console;
    EXPECT_EQ(execute_connection_command(command, alpha()), std::nullopt);
    EXPECT_EQ(console.finish(), CONNECTING + std::string(80, '.') + FAILED);
    int grandchild = std::stoi(slurp(dir_ + "/grandchild"));
    EXPECT_TRUE(eventually([grandchild] {
        char state = support::process_state(grandchild);
        return state == '\0' || state == 'Z';
    })) << "the process the launch started is still running";
    kill(grandchild, SIGKILL);
    EXPECT_FALSE(CONNECTED);
}

// Catches progress dots left in the output buffer while the child is still starting.
TEST_F(Monitor, ShowsEachDotAtOnce) {
    std::string gate = dir_ + "/gate";
    ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
    ConsoleCapture console;
    std::optional<int> result;
    std::thread monitor([&] {
        result = execute_connection_command(
            "echo first; read go < " + gate + "; echo 'Initialization Sequence Completed'",
            alpha());
    });
    bool shown = eventually([&] { return console.text() == CONNECTING + "."; });
    int fd = open(gate.c_str(), O_RDWR);
    ASSERT_EQ(write(fd, "go\n", 3), 3);
    monitor.join();
    close(fd);
    EXPECT_TRUE(shown) << "seen: " << console.text();
    EXPECT_EQ(console.finish(), CONNECTING + ".." + CONNECTED_TEXT);
    EXPECT_EQ(result, 0);
}

// Catches a tunnel that blocks once unread, reaches the console or stays a zombie.
TEST_F(Monitor, DrainsTheTunnelAfterSuccessUntilItEnds) {
    ASSERT_TRUE(no_child_remains());
    ConsoleCapture console;
    EXPECT_EQ(execute_connection_command("echo 'Initialization Sequence Completed'; "
                                         "yes 'openvpn keeps logging' | head -c 10485760 && "
                                         "touch " +
                                             dir_ + "/done",
                                         alpha()),
              0);
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(dir_ + "/done"); }));
    EXPECT_TRUE(no_child_remains());
    EXPECT_EQ(console.finish(), CONNECTING + "." + CONNECTED_TEXT);
}

// Catches non-UTF-8 output accepted, or the child ended or blocked when the monitor fails.
TEST_F(Monitor, FailsOnOutputThatIsNotTextAndLeavesTheChildRunning) {
    ConsoleCapture console;
    EXPECT_THROW(execute_connection_command("printf 'ok\\n\\377\\n'; head -c 1048576 /dev/zero && "
                                            "touch " +
                                                dir_ + "/done",
                                            alpha()),
                 ProtocolError);
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(dir_ + "/done"); }));
    EXPECT_TRUE(no_child_remains());
    EXPECT_EQ(console.finish(), CONNECTING + ".");
    EXPECT_FALSE(CONNECTED);
}

// Catches control sequences from the service or OpenVPN reaching the terminal:
// the server name in both messages, the debug echo and the dump after a failure.
TEST_F(Monitor, ShowsNameAndOutputWithControlsMadeVisible) {
    DEBUG = true;
    ServerRecord server = alpha();
    server["name"] =
        "Al\x1b]0;owned\x07pha\xc2\x9b"
        "2J";
    const std::string shown_name = "Al\\x1b]0;owned\\x07pha\\u009b2J";
    const std::string print =
        "printf '\\033[2Jclear\\033[8m\\r\\n\\302\\233"
        "1A\\n'; ";
    const std::string shown_output = "\\x1b[2Jclear\\x1b[8m\n\\u009b1A\n";
    {
        ConsoleCapture console;
        EXPECT_EQ(
            execute_connection_command(print + "echo 'Initialization Sequence Completed'", server),
            0);
        EXPECT_EQ(console.finish(), "\r[+] Connecting to " + shown_name + " VPN server\n" +
                                        "\\x1b[2Jclear\\x1b[8m\n\n.\\u009b1A\n\n."
                                        "Initialization Sequence Completed\n\n." +
                                        "\n[+] Connected to " + shown_name + " VPN server.\n" +
                                        CONNECTED_TEXT.substr(CONNECTED_TEXT.find("[*]")));
    }
    {
        ConsoleCapture console;
        EXPECT_EQ(execute_connection_command(print + "exit 1", server), std::nullopt);
        EXPECT_EQ(console.finish(), "\r[+] Connecting to " + shown_name + " VPN server\n" +
                                        "\\x1b[2Jclear\\x1b[8m\n\n.\\u009b1A\n\n." + FAILED +
                                        shown_output + "\n");
    }
}

// Catches "secure" cut in overlapping or repeated passes.
TEST(WithoutSecure, CutsEachOccurrenceOnceFromLeftToRight) {
    EXPECT_EQ(without_secure("insecure"), "in");
    EXPECT_EQ(without_secure("securesecure"), "");
    EXPECT_EQ(without_secure("sesecurecure"), "secure");
    EXPECT_EQ(without_secure("Secure SECURE secur e"), "Secure SECURE secur e");
}

}  // namespace
}  // namespace velmo
