#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <thread>

#include "harness/messages.h"
#include "platform/child_support.h"
#include "platform/errors.h"
#include "session/settings.h"
#include "tunnel/tunnel.h"

namespace velmo {
namespace {

using support::ConsoleCapture;
using support::eventually;
using support::slurp;
namespace says = test::says;

const std::string CONNECTING = says::connecting("Alpha");
const std::string CONNECTED_TEXT = says::connected("Alpha");

const std::string MARKER = "Initialization Sequence Completed";
/// Root's note that Tor does not run, as root's reader prints it.
const std::string TOR_NOTE = std::string(TOR_NOT_STARTED_LINE);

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
         CONNECTING + std::string(20, '.') + says::FAILED, std::nullopt, false},
        {"20 lines without openvpn", numbered_lines(30) + FOREVER, false,
         CONNECTING + std::string(20, '.') + says::FAILED, std::nullopt, false},
        {"20 lines for OPENVPN in capitals", numbered_lines(30) + FOREVER + " # OPENVPN", true,
         CONNECTING + std::string(20, '.') + says::FAILED, std::nullopt, true},
        {"no output, status 1", "exit 1", false, CONNECTING + says::FAILED, std::nullopt, false},
        {"no output, status 1, connected before", "exit 1", true, CONNECTING + says::FAILED,
         std::nullopt, true},
        {"status 0 without marker", "echo one; echo two", false, CONNECTING + ".." + says::FAILED,
         0, false},
        {"status 0 without marker, connected before", "echo one; echo two", true,
         CONNECTING + ".." + says::FAILED, 0, true},
        {"lines, then status 3", "echo one; echo two >&2; exit 3", false,
         CONNECTING + ".." + says::FAILED, std::nullopt, false},
        {"marker after a time stamp", "echo 'Mon May  6 10:00:00 2024 " + marker + " now'", false,
         CONNECTING + "." + CONNECTED_TEXT, 0, true},
        {"marker in other letter case", "echo 'initialization sequence completed'", false,
         CONNECTING + "." + says::FAILED, 0, false},
        {"\\r\\n and lone \\r line ends", "printf 'one\\r\\ntwo\\rthree\\r\\n" + marker + "\\r\\n'",
         false, CONNECTING + "...." + CONNECTED_TEXT, 0, true},
        {"unterminated last line", "printf 'one\\ntwo'; exit 4", false,
         CONNECTING + ".." + says::FAILED, std::nullopt, false},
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
                                    says::FAILED +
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
    EXPECT_EQ(console.finish(), CONNECTING + std::string(80, '.') + says::FAILED);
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
                                        "\\x1b[2Jclear\\x1b[8m\n\n.\\u009b1A\n\n." + says::FAILED +
                                        shown_output + "\n");
    }
}

/// A root command as velmo's launch runs it: a script, named so that the
/// line budget is OpenVPN's.
class RootLaunch : public Monitor {
  protected:
    std::string root_command(const std::string& script) {
        support::spill(dir_ + "/openvpn-launch.sh", script);
        return "sh " + dir_ + "/openvpn-launch.sh";
    }
};

struct RootCase {
    const char* what;
    std::string script;
    bool connected_before;
    std::string console;
    LaunchOutcome outcome;
    bool connected_after;
};

// Catches an exit status misread (sudo's 1, 126, 127, a signal, or anything
// outside 64 to 79 taken for a command that ran; a bit of root's missed or
// mixed up), a refused password reported as a failure or as a change of state,
// or root's note that Tor does not run shown, counted against the budget, kept
// for the failure's dump, missed, or taken from a line that only contains it.
TEST_F(RootLaunch, TellsWhatRootsExitStatusAndNotesSay) {
    const std::string lines79 = numbered_lines(79);
    const RootCase cases[] = {
        {"ran, no tunnel", "echo 'Options error'; exit 64", false, CONNECTING + "." + says::FAILED,
         LaunchOutcome::failed, false},
        {"ran, no tunnel, connected before", "exit 64", true, CONNECTING + says::FAILED,
         LaunchOutcome::failed, true},
        {"firewall file refused", "exit 65", false,
         CONNECTING + says::FAILED + says::REWRITE_CHANGED, LaunchOutcome::failed, false},
        {"Tor not started", "exit 66", false, CONNECTING + says::FAILED + says::TOR_NOT_STARTED,
         LaunchOutcome::failed, false},
        {"Tor not started, connected before", "exit 66", true,
         CONNECTING + says::FAILED + says::TOR_NOT_STARTED_CONNECTED, LaunchOutcome::failed, true},
        {"file refused and Tor not started", "exit 67", false,
         CONNECTING + says::FAILED + says::REWRITE_CHANGED + says::TOR_NOT_STARTED,
         LaunchOutcome::failed, false},
        {"root's note, then the end", "echo one; echo '" + TOR_NOTE + "'; exit 64", false,
         CONNECTING + "." + says::FAILED + says::TOR_NOT_STARTED, LaunchOutcome::failed, false},
        {"root's note before the marker",
         "echo one; echo '" + TOR_NOTE + "'; echo '" + MARKER + "'; exit 64", false,
         CONNECTING + ".." + CONNECTED_TEXT + says::TOR_NOT_STARTED_CONNECTED, LaunchOutcome::up,
         true},
        {"root's notes do not count against the budget",
         "echo '" + TOR_NOTE + "'; " + lines79 + "echo '" + TOR_NOTE + "'; echo '" + MARKER +
             "'; exit 64",
         false,
         CONNECTING + std::string(80, '.') + CONNECTED_TEXT + says::TOR_NOT_STARTED_CONNECTED,
         LaunchOutcome::up, true},
        {"a line that holds more than root's note",
         "echo '2024-05-06 10:00:00 " + TOR_NOTE + "'; exit 64", false,
         CONNECTING + "." + says::FAILED, LaunchOutcome::failed, false},
        {"sudo ran nothing", "exit 1", false, CONNECTING + says::NOT_DONE, LaunchOutcome::not_run,
         false},
        {"sudo ran nothing, connected before", "exit 1", true, CONNECTING + says::NOT_DONE,
         LaunchOutcome::not_run, true},
        {"sudo's complaint and 1", "echo 'Sorry, try again.' >&2; exit 1", false,
         CONNECTING + says::NOT_DONE, LaunchOutcome::not_run, false},
        {"a line, then 1", "echo one; exit 1", false, CONNECTING + "." + says::NOT_DONE,
         LaunchOutcome::not_run, false},
        {"status 0", "exit 0", false, CONNECTING + says::NOT_DONE, LaunchOutcome::not_run, false},
        {"status 63", "exit 63", false, CONNECTING + says::NOT_DONE, LaunchOutcome::not_run, false},
        {"status 80", "exit 80", false, CONNECTING + says::NOT_DONE, LaunchOutcome::not_run, false},
        {"command not executable", "exit 126", false, CONNECTING + says::NOT_DONE,
         LaunchOutcome::not_run, false},
        {"command not found", "exit 127", false, CONNECTING + says::NOT_DONE,
         LaunchOutcome::not_run, false},
        {"ended by SIGTERM", "kill -TERM $$", true, CONNECTING + says::NOT_DONE,
         LaunchOutcome::not_run, true},
    };
    for (const RootCase& c : cases) {
        SCOPED_TRACE(c.what);
        CONNECTED = c.connected_before;
        std::string command = root_command(c.script);
        ConsoleCapture console;
        LaunchOutcome outcome = watch_launch(command, alpha(), true);
        EXPECT_EQ(console.finish(), c.console);
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(CONNECTED, c.connected_after);
        EXPECT_EQ(running_launch_process, 0);
    }
    EXPECT_TRUE(no_child_remains());
}

// Catches root's note that Tor does not run echoed in debug mode or dumped
// with the output after a failure.
TEST_F(RootLaunch, KeepsRootsNoteOutOfTheDebugOutput) {
    DEBUG = true;
    ConsoleCapture console;
    EXPECT_EQ(
        watch_launch(root_command("echo one; echo '" + TOR_NOTE + "'; exit 64"), alpha(), true),
        LaunchOutcome::failed);
    EXPECT_EQ(console.finish(),
              CONNECTING + "one\n\n." + says::FAILED + "one\n\n" + says::TOR_NOT_STARTED);
}

// Catches a key that root's shell took for Ctrl+C (or Ctrl+\) not ending velmo
// once root is done, or ending it by the wrong signal.
TEST_F(RootLaunch, EndsVelmoAsTheKeyWouldOnceRootIsDone) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::pair<int, int> cases[] = {{68, SIGINT}, {69, SIGINT}, {72, SIGQUIT}, {76, SIGINT}};
    for (const auto& [status, signal] : cases) {
        SCOPED_TRACE(status);
        std::string command = root_command("exit " + std::to_string(status));
        EXPECT_EXIT(watch_launch(command, alpha(), true), ::testing::KilledBySignal(signal), "");
    }
}

// Catches the connecting line printed after sudo may have asked its question,
// or sudo's questions and complaints taken into the output that velmo reads
// (where they would be counted, and hidden) instead of reaching the console.
TEST_F(RootLaunch, LeavesTheConsoleToSudoAfterTheConnectingLine) {
    ConsoleCapture console;
    ConsoleCapture errors(STDERR_FILENO);
    std::string command =
        root_command("cat /proc/" + std::to_string(getpid()) + "/fd/1 > " + dir_ +
                     "/seen; echo '[sudo] password for amnesia: ' >&2; " + "exit 1");
    EXPECT_EQ(watch_launch(command, alpha(), true), LaunchOutcome::not_run);
    EXPECT_EQ(errors.finish(), "[sudo] password for amnesia: \n");
    EXPECT_EQ(console.finish(), CONNECTING + says::NOT_DONE);
    EXPECT_EQ(support::slurp(dir_ + "/seen"), CONNECTING);
}

// Catches root's command run in velmo's process group (the terminal's keys
// would reach both), a launch that a signal handler could not end, or velmo's
// end of the command's input closed before the marker (root would end the
// launch) or left open after it (root could not tell that velmo is gone).
TEST_F(RootLaunch, GivesRootAGroupOfItsOwnAndItsInputUntilTheMarker) {
    std::string gate = dir_ + "/gate";
    ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
    int gate_fd = open(gate.c_str(), O_RDWR);
    std::string command = root_command(
        // An asynchronous list reads /dev/null unless told otherwise.
        "exec 3<&0; (read -r _ <&3; touch " + dir_ + "/closed) & " +
        "echo $$ $(cut -d' ' -f5 /proc/$$/stat) > " + dir_ + "/ids; echo starting; read -r _ < " +
        gate + "; echo '" + MARKER + "'; wait");
    ConsoleCapture console;
    LaunchOutcome outcome = LaunchOutcome::failed;
    std::thread monitor([&] { outcome = watch_launch(command, alpha(), true); });
    ASSERT_TRUE(eventually([&] { return console.text() == CONNECTING + "."; }));
    std::istringstream ids(support::slurp(dir_ + "/ids"));
    pid_t pid = 0, group = 0;
    ids >> pid >> group;
    EXPECT_EQ(group, pid);
    EXPECT_NE(group, getpgrp());
    EXPECT_EQ(running_launch_process, pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(support::entry_exists_at(dir_ + "/closed")) << "closed before the marker";
    ASSERT_EQ(write(gate_fd, "go\n", 3), 3);
    monitor.join();
    close(gate_fd);
    EXPECT_EQ(outcome, LaunchOutcome::up);
    EXPECT_EQ(running_launch_process, 0);
    EXPECT_TRUE(eventually([&] { return support::entry_exists_at(dir_ + "/closed"); }));
    EXPECT_EQ(console.finish(), CONNECTING + ".." + CONNECTED_TEXT);
}

/// What happens to a root launch that runs on a terminal: the outcome, or the
/// signal that ended velmo, and whether velmo had the terminal back.
struct TerminalRun {
    int wait_status = 0;
    std::string report;  ///< "<outcome> <velmo has the terminal>" from the child
};

/// Runs watch_launch(`command`, as root) in a child that has a pseudo-terminal
/// of its own as controlling terminal and standard input; `keys` (once
/// `ready` exists) are typed at that terminal.
TerminalRun on_terminal(const std::string& command, const std::string& ready,
                        const std::string& keys, const std::string& dir) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master, 0);
    EXPECT_EQ(grantpt(master), 0);
    EXPECT_EQ(unlockpt(master), 0);
    std::string terminal = ptsname(master);
    std::fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        close(master);
        setsid();
        int tty = open(terminal.c_str(), O_RDWR);
        int console = open((dir + "/console").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (tty < 0 || console < 0 || dup2(tty, STDIN_FILENO) < 0 ||
            dup2(console, STDOUT_FILENO) < 0) {
            _exit(120);
        }
        LaunchOutcome outcome = watch_launch(command, alpha(), true);
        bool has_terminal = tcgetpgrp(STDIN_FILENO) == getpgrp();
        support::spill(dir + "/report", std::to_string(static_cast<int>(outcome)) + " " +
                                            (has_terminal ? "1" : "0"));
        std::fflush(nullptr);
        _exit(0);
    }
    TerminalRun run;
    if (eventually([&] { return support::entry_exists_at(ready); }, std::chrono::seconds(30))) {
        EXPECT_EQ(write(master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    } else {
        ADD_FAILURE() << ready << " never came";
    }
    if (!eventually([&] { return waitpid(child, &run.wait_status, WNOHANG) == child; },
                    std::chrono::seconds(30))) {
        ADD_FAILURE() << "velmo still runs";
        kill(child, SIGKILL);
        waitpid(child, &run.wait_status, 0);
    }
    close(master);
    run.report = support::slurp(dir + "/report");
    return run;
}

// Catches Ctrl+C at sudo's question reaching velmo (which would end) instead
// of only sudo (which runs nothing); Ctrl+C while root works not going to
// root's shell (which ends the launch and starts Tor) or not ending velmo
// afterwards; and the terminal not given back to velmo at the marker, so that
// the tunnel's processes would get the keys meant for velmo's menu.
TEST_F(RootLaunch, GivesTheTerminalToRootUntilTheMarker) {
    const std::string up = std::to_string(static_cast<int>(LaunchOutcome::up));
    const std::string not_run = std::to_string(static_cast<int>(LaunchOutcome::not_run));
    std::string never = dir_ + "/never";
    ASSERT_EQ(mkfifo(never.c_str(), 0600), 0);
    support::spill(dir_ + "/question.sh",
                   "touch " + dir_ + "/asking; read -r answer </dev/tty; exit 64\n");
    TerminalRun question =
        on_terminal("bash " + dir_ + "/question.sh", dir_ + "/asking", "\x03", dir_);
    EXPECT_TRUE(WIFEXITED(question.wait_status) && WEXITSTATUS(question.wait_status) == 0)
        << question.wait_status;
    EXPECT_EQ(question.report, not_run + " 1");
    EXPECT_EQ(support::slurp(dir_ + "/console"), CONNECTING + says::NOT_DONE);

    support::spill(dir_ + "/working.sh", "trap 'touch " + dir_ + "/interrupted; exit 68' INT\n" +
                                             "echo working; touch " + dir_ + "/working\n" +
                                             "read -r _ <>" + never + "\n");
    TerminalRun working =
        on_terminal("bash " + dir_ + "/working.sh", dir_ + "/working", "\x03", dir_);
    EXPECT_TRUE(WIFSIGNALED(working.wait_status) && WTERMSIG(working.wait_status) == SIGINT)
        << working.wait_status;
    EXPECT_TRUE(support::entry_exists_at(dir_ + "/interrupted"));

    support::spill(dir_ + "/tunnel.sh", "echo $$ > " + dir_ + "/tunnel.pid; echo '" + MARKER +
                                            "'; touch " + dir_ + "/up; read -r _ <>" + never +
                                            "\n");
    TerminalRun tunnel = on_terminal("bash " + dir_ + "/tunnel.sh", dir_ + "/up", "", dir_);
    EXPECT_TRUE(WIFEXITED(tunnel.wait_status) && WEXITSTATUS(tunnel.wait_status) == 0);
    EXPECT_EQ(tunnel.report, up + " 1");
    kill(std::stoi(support::slurp(dir_ + "/tunnel.pid")), SIGKILL);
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
