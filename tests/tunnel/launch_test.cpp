#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "platform/child_support.h"
#include "tunnel/tunnel.h"

extern char** environ;

namespace velmo {
namespace {

using support::eventually;
using support::slurp;
using support::spill;
using ::testing::HasSubstr;
using ::testing::Not;

/// Spaces, both quotes, "$", ";", a backquote and a backslash.
const std::string PASSPHRASE = R"(pa ss"wo'rd $HOME; rm -rf x `id` back\slash)";
const std::string CONSOLE_INPUT = "typed at the console\n";

const std::string CONNECTING = "\r[+] Connecting to Alpha VPN server\n";
const std::string CONNECTED_TEXT =
    "\n[+] Connected to Alpha VPN server.\n"
    "[*] Use option 2 to disconnect, 4 to quit. Do NOT use CTRL + C to quit the program.\n";
const std::string FAILED = "\n[-] Something went wrong.\n";
const std::string NOT_INSTALLED =
    "[-] OpenVPN is not installed.\n"
    "[+] OpenVPN will be installed using apt... this will take a while\n\n";
const std::string DISCONNECTING = "[+] Disconnecting from current VPN server.\n";
const std::string BASE_CHAIN =
    "mv -f /tmp/ferm.conf /etc/ferm/ferm.conf && /etc/init.d/ferm restart && "
    "openvpn --config /tmp/config.ovpn --askpass ";
const std::string INSTALL_STEP = "apt-get -qq install openvpn 2> /dev/null && ";

/// OpenVPN as the recording sudo plays it: three log lines, the last the marker.
const std::string OPENVPN_PART =
    "echo 'Mon May  6 10:00:00 2024 OpenVPN 2.6.3 x86_64-pc-linux-gnu'\n"
    "echo 'Mon May  6 10:00:01 2024 TUN/TAP device tun0 opened' >&2\n"
    "echo 'Mon May  6 10:00:02 2024 Initialization Sequence Completed'\n";
/// "apt update" as played: it shows that it shares the client's console.
const std::string APT_UPDATE_PART =
    "[ \"$3\" = 'apt update' ] || exit 0; read line; echo \"apt update read: $line\"\n";

// Catches any change to the launch command's text for a given hand-over path.
TEST(ComposeLaunchCommand, MatchesTheDocumentedExample) {
    EXPECT_EQ(compose_launch_command("", "/tmp/config.ovpn", "/tmp/vpnpass-q7xk2m/askpass"),
              "sudo bash -c 'mv -f /tmp/ferm.conf /etc/ferm/ferm.conf && /etc/init.d/ferm "
              "restart && openvpn --config /tmp/config.ovpn --askpass "
              "/tmp/vpnpass-q7xk2m/askpass'");
    EXPECT_EQ(compose_launch_command("killall openvpn", "/tmp/config.ovpn", "/tmp/d/askpass"),
              "sudo bash -c 'killall openvpn && " + BASE_CHAIN + "/tmp/d/askpass'");
}

struct Outcome {
    int status = -1;  ///< wait status of the driver
    std::string console;
    std::string errors;
    std::vector<nlohmann::json> calls;  ///< what the recording sudo saw
};

/// Runs velmo_connect_driver with the recording sudo first on PATH.
class Launch : public ::testing::Test {
  protected:
    /// Copies of /usr/sbin that differ only in what stands at "openvpn".
    static void SetUpTestSuite() {
        const std::string setup =
            "set -e; cp -a /usr/sbin /tmp/sbin-base; rm -rf /tmp/sbin-base/openvpn; "
            "for v in missing file directory symlink dangling; do "
            "cp -al /tmp/sbin-base /tmp/sbin-$v; done; "
            "printf '#!/bin/sh\\nexit 99\\n' > /tmp/sbin-file/openvpn; "
            "chmod 755 /tmp/sbin-file/openvpn; mkdir /tmp/sbin-directory/openvpn; "
            "ln -s /usr/bin/env /tmp/sbin-symlink/openvpn; "
            "ln -s /nonexistent/openvpn /tmp/sbin-dangling/openvpn";
        ASSERT_EQ(std::system(setup.c_str()), 0);
    }

    void SetUp() override {
        record_ = support::scratch_directory();
        spill(record_ + "/launch.sh", OPENVPN_PART);
        spill(record_ + "/other.sh", APT_UPDATE_PART);
    }

    /// Starts the driver; `tmpdir` (when given) is its TMPDIR.
    pid_t start(const std::vector<std::string>& args, std::optional<std::string> tmpdir = {}) {
        spill(record_ + "/input", PASSPHRASE + "\n" + CONSOLE_INPUT);
        std::vector<std::string> env;
        for (char** entry = environ; *entry; ++entry) {
            std::string_view item(*entry);
            if (!item.starts_with("PATH=") && !item.starts_with("TMPDIR=") &&
                !item.starts_with("VELMO_RECORD_DIR=")) {
                env.emplace_back(item);
            }
        }
        const char* path = std::getenv("PATH");
        env.push_back("PATH=" + std::string(VELMO_RECORDING_SUDO_DIR) + ":" +
                      (path ? path : "/usr/sbin:/usr/bin:/sbin:/bin"));
        env.push_back("VELMO_RECORD_DIR=" + record_);
        if (tmpdir) {
            env.push_back("TMPDIR=" + *tmpdir);
        }
        std::vector<std::string> argv = {VELMO_CONNECT_DRIVER};
        argv.insert(argv.end(), args.begin(), args.end());
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, (record_ + "/input").c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, (record_ + "/console").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, (record_ + "/errors").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<char*> argp;
        for (std::string& arg : argv) {
            argp.push_back(arg.data());
        }
        argp.push_back(nullptr);
        std::vector<char*> envp;
        for (std::string& item : env) {
            envp.push_back(item.data());
        }
        envp.push_back(nullptr);
        pid_t pid = -1;
        EXPECT_EQ(posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }

    Outcome finish(pid_t pid) {
        Outcome outcome;
        waitpid(pid, &outcome.status, 0);
        outcome.console = slurp(record_ + "/console");
        outcome.errors = slurp(record_ + "/errors");
        std::istringstream log(slurp(record_ + "/sudo.log"));
        for (std::string line; std::getline(log, line);) {
            outcome.calls.push_back(nlohmann::json::parse(line));
        }
        return outcome;
    }

    Outcome run(const std::vector<std::string>& args, std::optional<std::string> tmpdir = {}) {
        return finish(start(args, tmpdir));
    }

    /// The hand-over as the launch command saw it: private, holding exactly
    /// the passphrase and a line end, named by a plain path, read by no
    /// process listing; and gone now.
    static void expect_private_handover(const nlohmann::json& call, const std::string& where) {
        SCOPED_TRACE(where);
        std::string path = call.at("askpass");
        EXPECT_TRUE(std::regex_match(path, std::regex("/tmp/[A-Za-z0-9._-]+/[A-Za-z0-9._-]+")))
            << path;
        std::string dir = path.substr(0, path.rfind('/'));
        std::string name = dir.substr(dir.rfind('/') + 1);
        EXPECT_TRUE(std::regex_match(name, std::regex("velmo-[A-Za-z0-9]{16}"))) << name;
        EXPECT_EQ(call["directory"],
                  (nlohmann::json{{"mode", "0o700"}, {"uid", getuid()}, {"kind", "dir"}}));
        EXPECT_EQ(call["file"],
                  (nlohmann::json{{"mode", "0o600"}, {"uid", getuid()}, {"kind", "file"}}));
        std::string expected_hex;
        for (unsigned char c : PASSPHRASE + "\n") {
            char pair[3];
            std::snprintf(pair, sizeof pair, "%02x", c);
            expected_hex += pair;
        }
        EXPECT_EQ(call["content_hex"], expected_hex);
        EXPECT_EQ(call["holders"], nlohmann::json::array());
        EXPECT_FALSE(support::entry_exists_at(dir)) << dir;
    }

    std::string record_;
};

struct InstallCase {
    const char* sbin;
    bool connected;
    std::string console_before;         ///< what comes before the connecting line
    std::vector<std::string> commands;  ///< what the recording sudo ran, in order
};

/// A call of the recording sudo as one line.
std::string joined(const nlohmann::json& call) {
    std::string seen;
    for (const auto& arg : call["argv"]) {
        seen += (seen.empty() ? "" : " ") + arg.get<std::string>();
    }
    return seen;
}

/// The Tor commands as the recording sudo sees them.
const std::string TOR_STOP = "bash -c /etc/init.d/tor stop";
const std::string TOR_START = "bash -c /etc/init.d/tor start";
const std::string TOR_RESTART = "bash -c /etc/init.d/tor restart";

// Catches a wrong presence test, first step, message, apt update or passphrase
// handling, or Tor not stopped before the launch and started after it (restarted
// after a launch that installs OpenVPN, since APT fetches through Tor).
TEST_F(Launch, ComposesTheCommandForEachInstallState) {
    const std::string update = "bash -c apt update";
    const std::string launch = "bash -c " + BASE_CHAIN;
    const std::string kill_then_launch = "bash -c killall openvpn && " + BASE_CHAIN;
    const std::string install_then_launch = "bash -c " + INSTALL_STEP + BASE_CHAIN;
    const InstallCase cases[] = {
        {"file", false, "", {TOR_STOP, launch, TOR_START}},
        {"file", true, DISCONNECTING, {TOR_STOP, kill_then_launch, TOR_START}},
        {"directory", false, "", {TOR_STOP, launch, TOR_START}},
        {"symlink", true, DISCONNECTING, {TOR_STOP, kill_then_launch, TOR_START}},
        {"missing",
         false,
         NOT_INSTALLED + "apt update read: typed at the console\n",
         {update, install_then_launch, TOR_RESTART}},
        {"missing",
         true,
         NOT_INSTALLED + "apt update read: typed at the console\n",
         {update, install_then_launch, TOR_RESTART}},
        {"dangling",
         false,
         NOT_INSTALLED + "apt update read: typed at the console\n",
         {update, install_then_launch, TOR_RESTART}},
    };
    std::set<std::string> directories;
    for (const InstallCase& c : cases) {
        std::string where = std::string(c.sbin) + (c.connected ? ", connected" : "");
        SetUp();
        std::vector<std::string> args = {"--sbin", std::string("/tmp/sbin-") + c.sbin};
        if (c.connected) {
            args.push_back("--connected");
        }
        Outcome outcome = run(args);
        EXPECT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0) << where;
        EXPECT_EQ(outcome.errors, "connected=1\n") << where;
        EXPECT_EQ(outcome.console, c.console_before + CONNECTING + "..." + CONNECTED_TEXT) << where;
        ASSERT_EQ(outcome.calls.size(), c.commands.size()) << where;
        for (size_t i = 0; i < c.commands.size(); ++i) {
            const nlohmann::json& call = outcome.calls[i];
            if (!call.contains("askpass")) {
                EXPECT_EQ(joined(call), c.commands[i]) << where;
                continue;
            }
            std::string askpass = call["askpass"];
            std::string chain = c.commands[i].substr(std::string("bash -c ").size()) + askpass;
            EXPECT_EQ(call["argv"], (nlohmann::json{"bash", "-c", chain})) << where;
            expect_private_handover(call, where);
            directories.insert(askpass.substr(0, askpass.rfind('/')));
        }
    }
    EXPECT_EQ(directories.size(), std::size(cases));
}

// Catches Tor left stopped or not restarted without a word, or output of the
// Tor commands that reaches the console when they work; in debug mode their
// output follows the notice.
TEST_F(Launch, SaysWhenTorCannotBeBroughtBack) {
    const std::string restart_failed =
        "\n[-] Tor could not be restarted: it may take a few minutes to reach the network "
        "through the tunnel.\n";
    const std::string start_failed_connected =
        "\n[-] Tor could not be started again, and reaches nothing until it runs. Option 2 "
        "disconnects and starts it.\n";
    const std::string start_failed =
        "\n[-] Tor could not be started again, and reaches nothing until it runs. Option 3 "
        "puts Tails' firewall back and starts it.\n";
    /// The init script as played: `failing` ("stop", "start" or "restart") fails.
    auto tor = [](const std::string& failing) {
        return "case \"$3\" in *'tor " + failing + "') echo 'tor " + failing +
               ": failed!'; exit 1 ;; esac\n";
    };
    struct TorCase {
        const char* what;
        std::string part;
        std::string launch;
        std::vector<std::string> args;
        std::vector<std::string> tor_calls;
        std::string console_end;
    };
    const TorCase cases[] = {
        {"all works", "", OPENVPN_PART, {}, {TOR_STOP, TOR_START}, CONNECTED_TEXT},
        {"start fails",
         tor("start"),
         OPENVPN_PART,
         {},
         {TOR_STOP, TOR_START},
         CONNECTED_TEXT + start_failed_connected},
        {"start fails after a failed launch",
         tor("start"),
         "exit 1\n",
         {},
         {TOR_STOP, TOR_START},
         FAILED + start_failed},
        {"start fails, debug",
         tor("start"),
         OPENVPN_PART,
         {"--debug"},
         {TOR_STOP, TOR_START},
         CONNECTED_TEXT + start_failed_connected + "tor start: failed!\n\n"},
        {"stop fails: restarted instead",
         tor("stop"),
         OPENVPN_PART,
         {},
         {TOR_STOP, TOR_RESTART},
         CONNECTED_TEXT},
        {"restart fails after installing",
         tor("restart") + APT_UPDATE_PART,
         OPENVPN_PART,
         {"--sbin", "/tmp/sbin-missing"},
         {TOR_RESTART},
         CONNECTED_TEXT + restart_failed},
    };
    for (const TorCase& c : cases) {
        SetUp();
        spill(record_ + "/other.sh", c.part);
        spill(record_ + "/launch.sh", c.launch);
        std::vector<std::string> args = {"--sbin", "/tmp/sbin-file"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Outcome outcome = run(args);
        EXPECT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0) << c.what;
        std::vector<std::string> tor_calls;
        for (const nlohmann::json& call : outcome.calls) {
            if (joined(call).find("tor ") != std::string::npos) {
                tor_calls.push_back(joined(call));
            }
        }
        EXPECT_EQ(tor_calls, c.tor_calls) << c.what;
        EXPECT_THAT(outcome.console, ::testing::EndsWith(c.console_end)) << c.what;
    }
}

// Catches a hand-over left behind, or CONNECTED changed, when OpenVPN fails.
TEST_F(Launch, RemovesTheHandOverAfterAFailedStart) {
    spill(record_ + "/launch.sh", "echo 'Options error: --config fails'; exit 1\n");
    Outcome outcome = run({"--sbin", "/tmp/sbin-file", "--connected"});
    EXPECT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0);
    EXPECT_EQ(outcome.console, DISCONNECTING + CONNECTING + "." + FAILED);
    EXPECT_EQ(outcome.errors, "connected=1\n");
    ASSERT_EQ(outcome.calls.size(), 3u);
    expect_private_handover(outcome.calls[1], "failed start");
}

// Catches a failure text carrying the passphrase, a hand-over left after the failure,
// or Tor left stopped by it.
TEST_F(Launch, PassesOnAMonitorFailureWithoutThePassphrase) {
    spill(record_ + "/launch.sh",
          "printf 'passphrase: %s\\377\\n' \"$(cat \"$VELMO_ASKPASS\")\"; exit 1\n");
    Outcome outcome = run({"--sbin", "/tmp/sbin-file", "--debug"});
    EXPECT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 3);
    EXPECT_THAT(outcome.errors, ::testing::StartsWith("failure: ProtocolError: "));
    EXPECT_THAT(outcome.errors, Not(HasSubstr(PASSPHRASE)));
    EXPECT_THAT(outcome.errors, Not(HasSubstr("pa ss")));
    ASSERT_EQ(outcome.calls.size(), 3u);
    expect_private_handover(outcome.calls[1], "monitor failure");
    EXPECT_EQ(joined(outcome.calls[2]), TOR_START);
}

// Catches a launch without its hand-over file, a failure text with the passphrase,
// or Tor left stopped.
TEST_F(Launch, DoesNotLaunchWhenTheHandOverCannotBeMade) {
    Outcome outcome = run({"--sbin", "/tmp/sbin-file"}, "/nonexistent");
    EXPECT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 3);
    EXPECT_EQ(outcome.errors,
              "failure: SystemError: create a private directory in /nonexistent: No such file or "
              "directory\n");
    EXPECT_EQ(outcome.console, "");
    ASSERT_EQ(outcome.calls.size(), 2u);
    EXPECT_EQ(joined(outcome.calls[0]), TOR_STOP);
    EXPECT_EQ(joined(outcome.calls[1]), TOR_START);
}

// Catches a TMPDIR that needs quoting being used, or a plain one being ignored.
TEST_F(Launch, PlacesTheHandOverInTheTemporaryDirectory) {
    ASSERT_EQ(std::system("mkdir -p /tmp/plain_dir-1.x '/tmp/with space' /tmp/quote\\'s"), 0);
    const std::pair<std::string, std::string> cases[] = {
        {"/tmp/plain_dir-1.x", "/tmp/plain_dir-1.x/"},
        {"/tmp/with space", "/tmp/velmo-"},
        {"/tmp/quote's", "/tmp/velmo-"},
        {"tmp", "/tmp/velmo-"},
        {"", "/tmp/velmo-"},
    };
    for (const auto& [tmpdir, prefix] : cases) {
        SetUp();
        Outcome outcome = run({"--sbin", "/tmp/sbin-file"}, tmpdir);
        ASSERT_EQ(outcome.calls.size(), 3u) << tmpdir;
        EXPECT_THAT(outcome.calls[1]["askpass"].get<std::string>(), ::testing::StartsWith(prefix))
            << tmpdir;
        EXPECT_EQ(outcome.console, CONNECTING + "..." + CONNECTED_TEXT) << tmpdir;
        std::string askpass = outcome.calls[1]["askpass"];
        EXPECT_FALSE(support::entry_exists_at(askpass.substr(0, askpass.rfind('/'))));
    }
}

// Catches a passphrase file outliving a signal while the monitor waits, Tor left
// stopped by it, or no death by it.
TEST_F(Launch, CleansUpWhenEndedBySignalDuringTheLaunch) {
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SetUp();
        spill(record_ + "/launch.sh",
              "echo $$ > \"$VELMO_RECORD_DIR/part.pid\"; echo 'OpenVPN 2.6.3 starting'; "
              "touch \"$VELMO_RECORD_DIR/waiting\"; exec sleep 1000\n");
        pid_t driver = start({"--sbin", "/tmp/sbin-file"});
        ASSERT_TRUE(eventually([&] { return std::filesystem::exists(record_ + "/waiting"); }))
            << strsignal(signal);
        ASSERT_EQ(kill(driver, signal), 0);
        Outcome outcome = finish(driver);
        EXPECT_TRUE(WIFSIGNALED(outcome.status) && WTERMSIG(outcome.status) == signal)
            << strsignal(signal) << " status " << outcome.status;
        ASSERT_EQ(outcome.calls.size(), 3u);
        EXPECT_EQ(joined(outcome.calls[0]), TOR_STOP);
        expect_private_handover(outcome.calls[1], strsignal(signal));
        EXPECT_EQ(joined(outcome.calls[2]), TOR_RESTART);
        EXPECT_EQ(outcome.console, CONNECTING + ".");
        kill(std::stoi(slurp(record_ + "/part.pid")), SIGKILL);
    }
}

// Catches Tor left stopped by a signal that comes while it is being stopped, a
// launch after it, or a restart that writes on velmo's console.
TEST_F(Launch, BringsTorBackWhenEndedBySignalWhileStoppingIt) {
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SetUp();
        // The stop hangs until the test lets it go; the restart tells where its
        // standard streams are.
        spill(record_ + "/other.sh",
              "case \"$3\" in\n"
              "*'tor stop') touch \"$VELMO_RECORD_DIR/stopping\"; "
              "while [ ! -e \"$VELMO_RECORD_DIR/go\" ]; do sleep 0.05; done ;;\n"
              "*'tor restart') s=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2); "
              "echo \"$s\" > \"$VELMO_RECORD_DIR/streams\"; echo restarting ;;\n"
              "esac\n");
        pid_t driver = start({"--sbin", "/tmp/sbin-file"});
        ASSERT_TRUE(eventually([&] { return std::filesystem::exists(record_ + "/stopping"); }))
            << strsignal(signal);
        ASSERT_EQ(kill(driver, signal), 0);
        Outcome outcome = finish(driver);
        spill(record_ + "/go", "");
        EXPECT_TRUE(WIFSIGNALED(outcome.status) && WTERMSIG(outcome.status) == signal)
            << strsignal(signal) << " status " << outcome.status;
        std::vector<std::string> calls;
        for (const nlohmann::json& call : outcome.calls) {
            calls.push_back(joined(call));
        }
        EXPECT_EQ(calls, (std::vector<std::string>{TOR_STOP, TOR_RESTART})) << strsignal(signal);
        EXPECT_EQ(outcome.console, "") << strsignal(signal);
        EXPECT_EQ(slurp(record_ + "/streams"), "/dev/null\n/dev/null\n/dev/null\n")
            << strsignal(signal);
    }
}

}  // namespace
}  // namespace velmo
