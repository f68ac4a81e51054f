// The launch: the root command's text, connect() against a recording sudo
// (what velmo hands over and how it takes root's answers), and root's script
// run for real by sudo and bash in the sandbox, with stand-ins for Tor's init
// script and OpenVPN beside ferm's real init script.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "firewall/firewall.h"
#include "firewall/host.h"
#include "firewall/support.h"
#include "harness/messages.h"
#include "platform/child_support.h"
#include "platform/digest.h"
#include "tunnel/tunnel.h"

extern char** environ;

namespace velmo {
namespace {

using support::eventually;
using support::slurp;
using support::spill;
using test::read_bytes;
using test::run_command;
using ::testing::AnyOf;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::Not;
namespace says = test::says;

const std::string CONNECTING = says::connecting("Alpha");
const std::string CONNECTED_TEXT = says::connected("Alpha");

/// Spaces, both quotes, "$", ";", a backquote and a backslash.
const std::string PASSPHRASE = R"(pa ss"wo'rd $HOME; rm -rf x `id` back\slash)";
const std::string CONSOLE_INPUT = "typed at the console\n";

/// What the driver's preparation (configure_tails) prints.
const std::string PREPARED = "\n[+] Configuring VPN settings.\n[+] Configuring firewall.\n\n";
const std::string NOT_INSTALLED =
    "[-] OpenVPN is not installed.\n"
    "[+] OpenVPN will be installed using apt... this will take a while\n\n";

/// The first steps that connect() may put before the launch.
const std::string INSTALL_STEP = "apt-get -qq install openvpn 2> /dev/null";
const std::string KILL_STEP = "killall openvpn";

const std::string PROFILE = "/tmp/config.ovpn";
/// The rewrite of the system's configuration for the driver's server.
std::string driver_rewrite() {
    return rewrite_ferm_config(test::tails_ferm(), "203.0.113.7", "udp", "1194");
}

/// The script of a "sudo bash -c '...'" command.
std::string script_of(const std::string& command) {
    const std::string head = "sudo bash -c '";
    if (command.rfind(head, 0) != 0 || command.size() < head.size() + 1 || command.back() != '\'') {
        ADD_FAILURE() << "not a sudo bash -c '...' command: " << command;
        return {};
    }
    return command.substr(head.size(), command.size() - head.size() - 1);
}

/// Whether `fragments` stand in `text` in this order, each after the one before.
::testing::AssertionResult in_order(const std::string& text,
                                    const std::vector<std::string>& fragments) {
    size_t from = 0;
    for (const std::string& fragment : fragments) {
        size_t at = text.find(fragment, from);
        if (at == std::string::npos) {
            return ::testing::AssertionFailure()
                   << "\"" << fragment << "\" not found after offset " << from << " in " << text;
        }
        from = at + fragment.size();
    }
    return ::testing::AssertionSuccess();
}

size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

struct StepCase {
    const char* what;
    std::string first_step;
    std::vector<std::string> before;  ///< what comes, in order, before the rewrite's install
    std::string absent;
};

const std::string DIGEST = sha256_hex("the rewrite");
const std::string ASKPASS = "/tmp/velmo-AbCdEfGhIjKlMnOp/askpass";

const StepCase STEP_CASES[] = {
    {"no first step", "", {"install_ferm_conf() {", "tor_service stop"}, "killall openvpn "},
    {"installing OpenVPN",
     INSTALL_STEP,
     {"install_ferm_conf() {", INSTALL_STEP + " && ", "tor_service stop"},
     "killall openvpn "},
    {"ending the running tunnel",
     KILL_STEP,
     {"install_ferm_conf() {", "tor_service stop", KILL_STEP + " && "},
     "apt-get"},
};

// Catches a step out of order (OpenVPN installed while Tor is stopped, so that
// APT cannot fetch; the running tunnel ended while Tor still runs on the
// physical link; the rewrite installed before Tor stopped, or after ferm's
// restart or OpenVPN's start), a missing or repeated digest, wrong paths, or
// a command that the line budget would not take for OpenVPN's.
TEST(ComposeLaunchCommand, PutsTheStepsInOrderForEachFirstStep) {
    for (const StepCase& c : STEP_CASES) {
        SCOPED_TRACE(c.what);
        const std::string command = compose_launch_command(c.first_step, PROFILE, ASKPASS, DIGEST);
        std::vector<std::string> order = c.before;
        order.push_back(install_ferm_conf_step(FERM_REWRITE, DIGEST) + " && ");
        order.push_back("/etc/init.d/ferm restart && ");
        order.push_back("openvpn --config " + PROFILE + " --askpass " + ASKPASS + " ");
        EXPECT_TRUE(in_order(command, order));
        EXPECT_EQ(occurrences(command, DIGEST), 1u);
        EXPECT_THAT(command, Not(HasSubstr(c.absent)));
        // The line budget goes by this word.
        EXPECT_THAT(command, HasSubstr("openvpn"));
    }
    EXPECT_NE(compose_launch_command("", PROFILE, ASKPASS, DIGEST),
              compose_launch_command("", PROFILE, ASKPASS, sha256_hex("another rewrite")));
}

// Catches a single quote in root's script (it would end sudo's argument early
// and hand the rest to velmo's shell), or a script that bash cannot parse.
TEST(ComposeLaunchCommand, ReachesRootsBashIntactAsOneArgument) {
    const std::string dir = support::scratch_directory();
    spill(dir + "/sudo",
          "#!/bin/sh\n[ $# = 3 ] && [ \"$1 $2\" = 'bash -c' ] || exit 9\n"
          "printf '%s' \"$3\" > \"$(dirname \"$0\")/script\"\nexec bash -n -c \"$3\"\n");
    chmod((dir + "/sudo").c_str(), 0755);
    for (const StepCase& c : STEP_CASES) {
        SCOPED_TRACE(c.what);
        const std::string command = compose_launch_command(c.first_step, PROFILE, ASKPASS, DIGEST);
        EXPECT_EQ(occurrences(command, "'"), 2u);
        std::remove((dir + "/script").c_str());
        test::CommandResult parsed = run_command("PATH=" + dir + ":$PATH; " + command);
        EXPECT_EQ(parsed.status, 0) << parsed.output;
        EXPECT_EQ(slurp(dir + "/script"), script_of(command));
    }
}

struct Outcome {
    int status = -1;  ///< wait status of the driver
    std::string console;
    std::string errors;
    std::vector<nlohmann::json> calls;  ///< what the recording sudo saw
};

/// Whether `pid` has ended (or is a zombie).
bool gone(pid_t pid) {
    char state = support::process_state(pid);
    return state == '\0' || state == 'Z';
}

/// The names in `dir`, sorted.
std::vector<std::string> entries_of(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        names.push_back(entry.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
}

/// The running processes named openvpn.
std::vector<pid_t> openvpn_processes() {
    std::vector<pid_t> found;
    for (const support::ProcessInfo& process : support::processes()) {
        if (process.state != 'Z' &&
            slurp("/proc/" + std::to_string(process.pid) + "/comm") == "openvpn\n") {
            found.push_back(process.pid);
        }
    }
    return found;
}

/// Hand-over folders: "velmo-" and 16 letters or digits, in /tmp.
std::vector<std::string> handover_folders() {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator("/tmp")) {
        std::string name = entry.path().filename();
        if (std::regex_match(name, std::regex("velmo-[A-Za-z0-9]{16}"))) {
            found.push_back(entry.path());
        }
    }
    return found;
}

/// How the driver runs: its TMPDIR, and which sudo comes first on PATH.
struct Options {
    std::optional<std::string> tmpdir;
    bool recording_sudo = true;
};
const Options REAL_SUDO = {.tmpdir = std::nullopt, .recording_sudo = false};

/// Runs velmo_connect_driver, which prepares the server (configure_tails) and
/// calls connect(), with its console in files and a passphrase on its input.
class DriverTest : public ::testing::Test {
  protected:
    void SetUp() override {
        record_ = support::scratch_directory();
        test::reset_client_files(test::tails_ferm());
    }

    pid_t start(const std::vector<std::string>& args, const Options& options) {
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
        std::string system_path = path ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
        env.push_back(
            "PATH=" + (options.recording_sudo ? std::string(VELMO_RECORDING_SUDO_DIR) + ":" : "") +
            system_path);
        env.push_back("VELMO_RECORD_DIR=" + record_);
        if (options.tmpdir) {
            env.push_back("TMPDIR=" + *options.tmpdir);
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

    /// Waits for the driver (ending it, as a failure, when it hangs).
    Outcome finish(pid_t pid) {
        Outcome outcome;
        if (!eventually([&] { return waitpid(pid, &outcome.status, WNOHANG) == pid; },
                        std::chrono::seconds(60))) {
            ADD_FAILURE() << "the driver still runs after 60 s";
            kill(pid, SIGKILL);
            waitpid(pid, &outcome.status, 0);
        }
        outcome.console = console();
        outcome.errors = slurp(record_ + "/errors");
        std::istringstream log(slurp(record_ + "/sudo.log"));
        for (std::string line; std::getline(log, line);) {
            outcome.calls.push_back(nlohmann::json::parse(line));
        }
        return outcome;
    }

    Outcome run(const std::vector<std::string>& args, const Options& options = {}) {
        return finish(start(args, options));
    }

    std::string console() const { return slurp(record_ + "/console"); }

    static bool exited_with(const Outcome& outcome, int code) {
        return WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == code;
    }

    std::string record_;
};

/// OpenVPN as the recording sudo plays it: root's errors join the output, three
/// log lines (one on standard error), the last the marker; root's shell ran.
const std::string OPENVPN_PART =
    "exec 2>&1\n"
    "echo 'Mon May  6 10:00:00 2024 OpenVPN 2.6.3 x86_64-pc-linux-gnu'\n"
    "echo 'Mon May  6 10:00:01 2024 TUN/TAP device tun0 opened' >&2\n"
    "echo 'Mon May  6 10:00:02 2024 Initialization Sequence Completed'\n"
    "exit 64\n";
/// "apt update" as played: it shows that it shares the client's console.
const std::string APT_UPDATE_PART =
    "case \"$3\" in *'apt update') read line; echo \"apt update read: $line\" ;; esac; exit 64\n";
/// sudo refusing the password.
const std::string REFUSED_PART =
    "echo 'Sorry, try again.' >&2; echo 'sudo: 3 incorrect password attempts' >&2; exit 1\n";
const std::string REFUSED_ERRORS = "Sorry, try again.\nsudo: 3 incorrect password attempts\n";

/// Runs the driver with the recording sudo first on PATH.
class Launch : public DriverTest {
  protected:
    /// Copies of /usr/sbin that differ only in what stands at "openvpn".
    static void SetUpTestSuite() {
        const std::string setup =
            "set -e; rm -rf /tmp/sbin-*; cp -a /usr/sbin /tmp/sbin-base; "
            "rm -rf /tmp/sbin-base/openvpn; "
            "for v in missing file directory symlink dangling; do "
            "cp -al /tmp/sbin-base /tmp/sbin-$v; done; "
            "printf '#!/bin/sh\\nexit 99\\n' > /tmp/sbin-file/openvpn; "
            "chmod 755 /tmp/sbin-file/openvpn; mkdir /tmp/sbin-directory/openvpn; "
            "ln -s /usr/bin/env /tmp/sbin-symlink/openvpn; "
            "ln -s /nonexistent/openvpn /tmp/sbin-dangling/openvpn";
        ASSERT_EQ(std::system(setup.c_str()), 0);
    }

    void SetUp() override {
        DriverTest::SetUp();
        spill(record_ + "/launch.sh", OPENVPN_PART);
        spill(record_ + "/other.sh", APT_UPDATE_PART);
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
};

struct InstallCase {
    const char* sbin;
    bool connected;
    std::string console_before;  ///< what comes between the preparation and the connecting line
    std::string first_step;
    bool apt_update;  ///< "apt update" runs first, in a root command of its own
};

// Catches a wrong presence test, first step, message or passphrase handling; a
// Tor command or any other root command besides the one launch (and "apt
// update" first when OpenVPN is missing); a launch that does not carry the
// digest of the rewrite written for this server; a launch that shares velmo's
// process group or console input, or that a shell of velmo's stands before.
TEST_F(Launch, RunsOneRootCommandForEachInstallState) {
    const std::string apt_read = "apt update read: typed at the console\n";
    const InstallCase cases[] = {
        {"file", false, "", "", false},
        {"file", true, says::DISCONNECTING, KILL_STEP, false},
        {"directory", false, "", "", false},
        {"symlink", true, says::DISCONNECTING, KILL_STEP, false},
        {"missing", false, NOT_INSTALLED + apt_read, INSTALL_STEP, true},
        {"missing", true, NOT_INSTALLED + apt_read, INSTALL_STEP, true},
        {"dangling", false, NOT_INSTALLED + apt_read, INSTALL_STEP, true},
    };
    const std::string digest = sha256_hex(driver_rewrite());
    std::set<std::string> directories;
    for (const InstallCase& c : cases) {
        std::string where = std::string(c.sbin) + (c.connected ? ", connected" : "");
        SCOPED_TRACE(where);
        SetUp();
        std::vector<std::string> args = {"--sbin", std::string("/tmp/sbin-") + c.sbin};
        if (c.connected) {
            args.push_back("--connected");
        }
        pid_t driver = start(args, {});
        Outcome outcome = finish(driver);
        EXPECT_TRUE(exited_with(outcome, 0));
        EXPECT_EQ(outcome.errors, "connected=1\n");
        EXPECT_EQ(outcome.console,
                  PREPARED + c.console_before + CONNECTING + "..." + CONNECTED_TEXT);
        ASSERT_EQ(outcome.calls.size(), c.apt_update ? 2u : 1u);
        if (c.apt_update) {
            const nlohmann::json& update = outcome.calls[0];
            EXPECT_EQ(update["argv"],
                      (nlohmann::json{
                          "bash", "-c",
                          script_of(root_command("apt update", RootInterrupts::end_the_command))}));
            EXPECT_EQ(update["parent"], driver);
            EXPECT_EQ(update["group"], getpgrp());
            EXPECT_EQ(update["stdin"], "other");
        }
        const nlohmann::json& launch = outcome.calls.back();
        ASSERT_TRUE(launch.contains("askpass"));
        std::string askpass = launch["askpass"];
        EXPECT_EQ(launch["argv"], (nlohmann::json{"bash", "-c",
                                                  script_of(compose_launch_command(
                                                      c.first_step, PROFILE, askpass, digest))}));
        EXPECT_EQ(launch["parent"], driver);
        EXPECT_EQ(launch["group"], launch["pid"]);
        EXPECT_EQ(launch["stdin"], "pipe");
        expect_private_handover(launch, where);
        directories.insert(askpass.substr(0, askpass.rfind('/')));
    }
    EXPECT_EQ(directories.size(), std::size(cases));
}

struct RefusedCase {
    const char* what;
    const char* sbin;
    bool connected;
    std::string console;
};

// Catches a refused password (sudo's status 1) taken for a failed launch or a
// launch without the tunnel ("Something went wrong."), a launch after a
// refused "apt update", a CONNECTED flag changed by it, a hand-over left on
// disk, or sudo's complaints taken into the launch's output.
TEST_F(Launch, LeavesEverythingAsItWasWhenSudoRunsNothing) {
    const RefusedCase cases[] = {
        {"launch refused", "file", false, PREPARED + CONNECTING + says::NOT_DONE},
        {"launch refused, connected", "file", true,
         PREPARED + says::DISCONNECTING + CONNECTING + says::NOT_DONE},
        {"apt update refused", "missing", false, PREPARED + NOT_INSTALLED + says::NOT_DONE},
        {"apt update refused, connected", "missing", true,
         PREPARED + NOT_INSTALLED + says::NOT_DONE},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        spill(record_ + "/launch.sh", REFUSED_PART);
        spill(record_ + "/other.sh", REFUSED_PART);
        std::vector<std::string> args = {"--sbin", std::string("/tmp/sbin-") + c.sbin};
        if (c.connected) {
            args.push_back("--connected");
        }
        Outcome outcome = run(args);
        EXPECT_TRUE(exited_with(outcome, 0));
        EXPECT_EQ(outcome.console, c.console);
        EXPECT_EQ(outcome.errors, REFUSED_ERRORS + "connected=" + (c.connected ? "1" : "0") + "\n");
        ASSERT_EQ(outcome.calls.size(), 1u);
        if (outcome.calls[0].contains("askpass")) {
            expect_private_handover(outcome.calls[0], c.what);
        }
        EXPECT_EQ(handover_folders(), std::vector<std::string>{});
    }
}

// Catches a hand-over left behind, or CONNECTED changed, when OpenVPN fails.
TEST_F(Launch, RemovesTheHandOverAfterAFailedStart) {
    spill(record_ + "/launch.sh", "echo 'Options error: --config fails'; exit 64\n");
    Outcome outcome = run({"--sbin", "/tmp/sbin-file", "--connected"});
    EXPECT_TRUE(exited_with(outcome, 0));
    EXPECT_EQ(outcome.console, PREPARED + says::DISCONNECTING + CONNECTING + "." + says::FAILED);
    EXPECT_EQ(outcome.errors, "connected=1\n");
    ASSERT_EQ(outcome.calls.size(), 1u);
    expect_private_handover(outcome.calls[0], "failed start");
}

// Catches a failure text carrying the passphrase, or a hand-over left after the
// failure.
TEST_F(Launch, PassesOnAMonitorFailureWithoutThePassphrase) {
    spill(record_ + "/launch.sh",
          "printf 'passphrase: %s\\377\\n' \"$(cat \"$VELMO_ASKPASS\")\"; exit 64\n");
    Outcome outcome = run({"--sbin", "/tmp/sbin-file", "--debug"});
    EXPECT_TRUE(exited_with(outcome, 3));
    EXPECT_THAT(outcome.errors, ::testing::StartsWith("failure: ProtocolError: "));
    EXPECT_THAT(outcome.errors, Not(HasSubstr(PASSPHRASE)));
    EXPECT_THAT(outcome.errors, Not(HasSubstr("pa ss")));
    ASSERT_EQ(outcome.calls.size(), 1u);
    expect_private_handover(outcome.calls[0], "monitor failure");
}

// Catches a launch without its hand-over file, or a failure text with the
// passphrase.
TEST_F(Launch, DoesNotLaunchWhenTheHandOverCannotBeMade) {
    Outcome outcome =
        run({"--sbin", "/tmp/sbin-file"}, {.tmpdir = "/nonexistent", .recording_sudo = true});
    EXPECT_TRUE(exited_with(outcome, 3));
    EXPECT_EQ(outcome.errors,
              "failure: SystemError: create a private directory in /nonexistent: No such file or "
              "directory\n");
    EXPECT_EQ(outcome.console, PREPARED);
    EXPECT_EQ(outcome.calls.size(), 0u);
}

// Catches a launch that root would run without a digest to check the rewrite
// against (configure_ferm not called first), or a hand-over made for it.
TEST_F(Launch, DoesNotLaunchWithoutAWrittenRewrite) {
    Outcome outcome = run({"--sbin", "/tmp/sbin-file", "--unprepared"});
    EXPECT_TRUE(exited_with(outcome, 3));
    EXPECT_EQ(outcome.errors,
              "failure: SystemError: launch: no firewall rewrite was written for this server\n");
    EXPECT_EQ(outcome.console, "");
    EXPECT_EQ(outcome.calls.size(), 0u);
    EXPECT_EQ(handover_folders(), std::vector<std::string>{});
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
        SCOPED_TRACE(tmpdir);
        SetUp();
        Outcome outcome =
            run({"--sbin", "/tmp/sbin-file"}, {.tmpdir = tmpdir, .recording_sudo = true});
        ASSERT_EQ(outcome.calls.size(), 1u);
        std::string askpass = outcome.calls[0]["askpass"];
        EXPECT_THAT(askpass, ::testing::StartsWith(prefix));
        EXPECT_EQ(outcome.console, PREPARED + CONNECTING + "..." + CONNECTED_TEXT);
        EXPECT_FALSE(support::entry_exists_at(askpass.substr(0, askpass.rfind('/'))));
    }
}

// Catches a passphrase file outliving a signal while the monitor waits, a
// launch that root is not told to end (sudo hands SIGTERM on to root's shell),
// or no death by the signal.
TEST_F(Launch, CleansUpWhenEndedBySignalDuringTheLaunch) {
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        SetUp();
        spill(record_ + "/launch.sh",
              "trap 'touch \"$VELMO_RECORD_DIR/ended\"; kill $p; exit 64' TERM\n"
              "echo 'OpenVPN 2.6.3 starting'; sleep 1000 & p=$!\n"
              "touch \"$VELMO_RECORD_DIR/waiting\"; wait $p\n");
        pid_t driver = start({"--sbin", "/tmp/sbin-file"}, {});
        ASSERT_TRUE(eventually([&] { return std::filesystem::exists(record_ + "/waiting"); }));
        ASSERT_EQ(kill(driver, signal), 0);
        Outcome outcome = finish(driver);
        EXPECT_TRUE(WIFSIGNALED(outcome.status) && WTERMSIG(outcome.status) == signal)
            << "status " << outcome.status;
        ASSERT_EQ(outcome.calls.size(), 1u);
        expect_private_handover(outcome.calls[0], strsignal(signal));
        EXPECT_TRUE(eventually([&] { return std::filesystem::exists(record_ + "/ended"); }));
        EXPECT_EQ(outcome.console, PREPARED + CONNECTING + ".");
    }
}

// ---------------------------------------------------------------------------
// Root's script, run for real.

/// Long enough for any step of a launch in the sandbox to come.
constexpr std::chrono::seconds SOON(30);

/// Where the stand-ins keep their records; "run" is made anew for each test.
const std::string REAL = "/tmp/velmo-real-launch";
const std::string RUN = REAL + "/run";
const std::string SBIN = REAL + "/sbin";
/// The file that a planted ferm hook would create, were it ever loaded.
const std::string HOOK_RAN = REAL + "/hook-ran";

/// OpenVPN's first lines, and its words when the tunnel is ready or dropped.
const std::string OPENVPN_LINES =
    "echo '2024-05-06 10:00:00 OpenVPN 2.6.3 x86_64-pc-linux-gnu'\n"
    "echo '2024-05-06 10:00:01 TUN/TAP device tun0 opened'\n";
const std::string MARKER_LINE = "echo '2024-05-06 10:00:02 Initialization Sequence Completed'\n";
const std::string RESTARTING_LINE =
    "echo '2024-05-06 10:05:00 SIGUSR1[soft,ping-restart] received, process restarting'\n";

/// Runs the driver with real sudo and bash: /etc/init.d holds ferm's real init
/// script (enabled by /etc/default/ferm) behind a wrapper that notes the call,
/// and a stand-in for Tor's that notes it too, waits at a gate the test holds
/// and fails when told; OpenVPN is a stand-in that notes its start and its end
/// by SIGTERM and plays the part the test scripted (bash, with `gate NAME` to
/// wait until the test releases NAME and `hang` to wait for ever), by
/// builtins only, so that killall ends all of it.
class RealLaunch : public DriverTest {
  protected:
    static void SetUpTestSuite() {
        // Once per process, also when the tests are repeated.
        if (!ferm_output_.empty()) {
            return;
        }
        std::string ferm_script = read_bytes("/etc/init.d/ferm");
        ASSERT_EQ(std::system(("rm -rf " + REAL + " && mkdir -p " + REAL).c_str()), 0);
        test::write_bytes(REAL + "/default-ferm",
                          "FAST=yes\nCACHE=no\nOPTIONS=\nENABLED=\"yes\"\n");
        ASSERT_EQ(
            mount((REAL + "/default-ferm").c_str(), "/etc/default/ferm", nullptr, MS_BIND, nullptr),
            0);
        ASSERT_EQ(mount("tmpfs", "/etc/init.d", "tmpfs", 0, "mode=0755"), 0);
        const std::string log = RUN + "/calls.log";
        test::write_bytes("/etc/init.d/ferm-real", ferm_script);
        // The wrapper notes the call, and once the real script is done it
        // leaves its pid and waits at the gate ferm-done when the test holds it.
        test::write_bytes("/etc/init.d/ferm",
                          "#!/bin/sh\nd=" + RUN + "\necho \"ferm $*\" >>" + log +
                              "\n/etc/init.d/ferm-real \"$@\"; s=$?\necho $$ >\"$d/ferm.pid\"\n"
                              "[ ! -p \"$d/gate-ferm-done\" ] || read -r _ <\"$d/gate-ferm-done\"\n"
                              "exit $s\n");
        test::write_bytes("/etc/init.d/tor",
                          "#!/bin/bash\nd=" + RUN + "\necho \"tor $1\" >>\"$d/calls.log\"\n" +
                              "[ ! -p \"$d/gate-tor-$1\" ] || read -r _ <\"$d/gate-tor-$1\"\n"
                              "[ ! -e \"$d/fail-tor-$1\" ] || exit 1\n");
        for (const char* script : {"ferm-real", "ferm", "tor"}) {
            chmod((std::string("/etc/init.d/") + script).c_str(), 0755);
        }
        ASSERT_EQ(
            std::system(("cp -a /usr/sbin " + SBIN + " && rm -rf " + SBIN + "/openvpn").c_str()),
            0);
        test::write_bytes(
            SBIN + "/openvpn",
            "#!/bin/bash\nd=" + RUN +
                "\ntrap 'trap \"\" TERM; echo \"openvpn ended by SIGTERM\" >>\"$d/calls.log\"; "
                "exit 143' TERM\n"
                "echo \"openvpn $*\" >>\"$d/calls.log\"\necho $$ >\"$d/openvpn.pid\"\n"
                "[ \"$3\" != --askpass ] || cp \"$4\" \"$d/askpass-seen\"\n"
                "gate() { read -r _ <\"$d/gate-$1\"; }\nhang() { read -r _ <>\"$d/never\"; }\n"
                ". \"$d/openvpn.part\"\n");
        chmod((SBIN + "/openvpn").c_str(), 0755);
        // What ferm's init script prints on a restart: part of the output that
        // velmo counts and, in debug mode, shows.
        test::CommandResult restarted = run_command("/etc/init.d/ferm-real restart </dev/null");
        ASSERT_EQ(restarted.status, 0) << restarted.output;
        ferm_output_ = restarted.output;
    }

    void SetUp() override {
        DriverTest::SetUp();
        // No rule of an earlier launch stays in force to be taken for this one's.
        ASSERT_EQ(run_command("iptables-legacy -F OUTPUT").status, 0);
        ASSERT_EQ(std::system(("rm -rf " + RUN + " " + HOOK_RAN + " && mkdir " + RUN +
                               " && mkfifo " + RUN + "/never")
                                  .c_str()),
                  0);
    }

    void TearDown() override {
        // A launch that the test left running ends here, so that its root
        // shell writes no record into the next test's: every gate lets its
        // waiters through and is gone for later comers, and OpenVPN goes.
        for (auto& [name, fd] : gates_) {
            const std::string passes(64, '\n');
            ssize_t ignored = write(fd, passes.data(), passes.size());
            (void)ignored;
            unlink((RUN + "/gate-" + name).c_str());
        }
        std::string pid = slurp(RUN + "/openvpn.pid");
        if (!pid.empty() && !gone(std::stoi(pid))) {
            kill(std::stoi(pid), SIGKILL);
        }
        EXPECT_TRUE(eventually([] { return root_is_done(); }, SOON))
            << "root's launch shell has not ended";
        for (auto& [name, fd] : gates_) {
            close(fd);
        }
        gates_.clear();
    }

    /// Root's launch shell removes its scratch folder in /run as it ends.
    static bool root_is_done() {
        for (const auto& entry : std::filesystem::directory_iterator("/run")) {
            if (entry.path().filename().string().starts_with("velmo.")) {
                return false;
            }
        }
        return true;
    }

    pid_t launch(std::vector<std::string> args) {
        args.insert(args.begin(), {"--sbin", SBIN});
        return start(args, REAL_SUDO);
    }

    void openvpn_plays(const std::string& part) { test::write_bytes(RUN + "/openvpn.part", part); }

    /// Makes whoever reaches gate `name` wait until release(name).
    void hold(const std::string& name) {
        std::string path = RUN + "/gate-" + name;
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        // Opened both ways, so that neither side waits for the other to open.
        gates_[name] = open(path.c_str(), O_RDWR);
    }
    void release(const std::string& name) { ASSERT_EQ(write(gates_.at(name), "go\n", 3), 3); }

    void fail_tor(const std::string& action) { test::write_bytes(RUN + "/fail-tor-" + action, ""); }

    /// The calls noted so far, the hand-over path in OpenVPN's made "ASKPASS".
    static std::vector<std::string> calls() {
        std::vector<std::string> lines = test::split_lines(slurp(RUN + "/calls.log"));
        for (std::string& line : lines) {
            line =
                std::regex_replace(line, std::regex("--askpass /tmp/velmo-[A-Za-z0-9]{16}/askpass"),
                                   "--askpass ASKPASS");
        }
        return lines;
    }
    /// The console and the calls so far, for a failure's message.
    std::string seen() const {
        std::string text = "console:\n" + console() + "\ncalls:\n";
        for (const std::string& call : calls()) {
            text += call + "\n";
        }
        return text;
    }
    static bool called(const std::string& call) {
        std::vector<std::string> now = calls();
        return std::find(now.begin(), now.end(), call) != now.end();
    }

    /// `count` progress dots, the first ones for ferm's lines.
    static std::string dots(size_t count) { return std::string(count, '.'); }
    static size_t ferm_lines() { return occurrences(ferm_output_, "\n"); }

    /// A bounded wait in which nothing should happen: an event that a wrong
    /// order would bring comes within it.
    static void let_a_wrong_order_show() {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }

    static std::string ferm_output_;
    std::map<std::string, int> gates_;
};

std::string RealLaunch::ferm_output_;

const std::string OPENVPN_STARTED = "openvpn --config /tmp/config.ovpn --askpass ASKPASS";

// Catches Tor not stopped before the firewall changes; the rewrite installed
// other than exactly, not root's 0644, or left in /tmp; ferm not really
// restarted; the marker line passed on before Tor runs (velmo would say
// "Connected" while Tor is still stopped); OpenVPN not given the passphrase.
TEST_F(RealLaunch, StopsTorInstallsTheRewriteAndStartsTorBeforeTheMarkerGoesOn) {
    openvpn_plays(OPENVPN_LINES + MARKER_LINE + "exit 0\n");
    hold("tor-stop");
    hold("tor-start");
    pid_t driver = launch({});
    ASSERT_TRUE(eventually([] { return called("tor stop"); }, SOON)) << seen();
    // Written by velmo as the desktop user, with a strict umask.
    ASSERT_EQ(chown(test::REWRITE, 1000, 1000), 0);
    ASSERT_EQ(chmod(test::REWRITE, 0600), 0);
    EXPECT_EQ(calls(), (std::vector<std::string>{"tor stop"}));
    EXPECT_EQ(read_bytes(test::LIVE), test::tails_ferm()) << "installed while Tor runs";
    release("tor-stop");
    ASSERT_TRUE(eventually([] { return called("tor start"); }, SOON)) << seen();
    let_a_wrong_order_show();
    EXPECT_THAT(console(), Not(HasSubstr("Connected")));
    release("tor-start");
    Outcome outcome = finish(driver);

    EXPECT_TRUE(exited_with(outcome, 0));
    EXPECT_EQ(outcome.errors, "connected=1\n");
    EXPECT_EQ(outcome.console, PREPARED + CONNECTING + dots(ferm_lines() + 3) + CONNECTED_TEXT);
    EXPECT_EQ(calls(),
              (std::vector<std::string>{"tor stop", "ferm restart", OPENVPN_STARTED, "tor start"}));
    EXPECT_EQ(read_bytes(test::LIVE), driver_rewrite());
    struct stat live;
    ASSERT_EQ(lstat(test::LIVE, &live), 0);
    EXPECT_TRUE(S_ISREG(live.st_mode));
    EXPECT_EQ(live.st_uid, 0u);
    EXPECT_EQ(live.st_gid, 0u);
    EXPECT_EQ(live.st_mode & 07777, 0644u);
    EXPECT_FALSE(support::entry_exists_at(test::REWRITE));
    EXPECT_EQ(entries_of("/etc/ferm"), std::vector<std::string>{"ferm.conf"});
    EXPECT_THAT(run_command("iptables-legacy -S OUTPUT").output,
                HasSubstr("-A OUTPUT -d 203.0.113.7/32 -p udp -m udp --dport 1194 -m owner "
                          "--uid-owner 0 -j ACCEPT"));
    EXPECT_EQ(slurp(RUN + "/askpass-seen"), PASSPHRASE + "\n");
    EXPECT_EQ(handover_folders(), std::vector<std::string>{});
}

// Catches a tunnel that came back passed on before Tor is restarted for it, a
// restart missed or made a start, news of the tunnel lost, or Tor started
// again when the tunnel ends after it was up.
TEST_F(RealLaunch, RestartsTorBeforeALaterMarkerGoesOn) {
    openvpn_plays(OPENVPN_LINES + MARKER_LINE + "gate later\n" + RESTARTING_LINE + MARKER_LINE +
                  "gate end\n");
    hold("later");
    hold("end");
    hold("tor-restart");
    pid_t driver = launch({"--watch"});
    ASSERT_TRUE(eventually([&] { return console().ends_with(CONNECTED_TEXT); }, SOON)) << seen();
    release("later");
    ASSERT_TRUE(eventually(
        [&] { return called("tor restart") && console().ends_with(says::TUNNEL_DOWN); }, SOON))
        << seen();
    let_a_wrong_order_show();
    EXPECT_THAT(console(), Not(HasSubstr(says::TUNNEL_UP_AGAIN)));
    release("tor-restart");
    ASSERT_TRUE(eventually([&] { return console().ends_with(says::TUNNEL_UP_AGAIN); }, SOON))
        << seen();
    release("end");
    Outcome outcome = finish(driver);

    EXPECT_TRUE(exited_with(outcome, 0));
    EXPECT_EQ(outcome.errors, "connected=1\n");
    EXPECT_EQ(outcome.console, PREPARED + CONNECTING + dots(ferm_lines() + 3) + CONNECTED_TEXT +
                                   says::TUNNEL_DOWN + says::TUNNEL_UP_AGAIN + says::TUNNEL_ENDED);
    EXPECT_EQ(calls(), (std::vector<std::string>{"tor stop", "ferm restart", OPENVPN_STARTED,
                                                 "tor start", "tor restart"}));
}

/// The desktop user, whose processes may change what velmo (which runs as
/// that user) wrote in /tmp.
constexpr uid_t AMNESIA = 1000;

struct Attack {
    const char* what;
    /// Makes the attacker's entry at `path` (as the desktop user).
    std::function<void(const std::string& path)> make;
    bool held_open;  ///< a writer keeps the entry open meanwhile
};

// Catches a firewall file installed that is not the one velmo wrote: swapped in
// by a process of the desktop user's after velmo wrote it (with a ferm hook
// that would run as root), a link to a copy with the very bytes velmo wrote,
// or a FIFO (that must not hang root, written or not); and, after such a
// refusal, ferm restarted, OpenVPN started, Tor left stopped, a scratch copy
// left in /etc/ferm, or no word to the user.
TEST_F(RealLaunch, RefusesARewriteChangedBehindVelmosBack) {
    // Read here: the desktop user may not read the test's fixtures.
    const std::string rewrite = driver_rewrite();
    const Attack attacks[] = {
        {"a file of its own renamed over it",
         [&](const std::string& path) {
             test::write_bytes(path, rewrite + "@hook pre \"touch " + HOOK_RAN + "\";\n");
         },
         false},
        {"a link to a copy with the same bytes",
         [&](const std::string& path) {
             test::write_bytes("/tmp/copy-of-rewrite", rewrite);
             test::make_symlink("/tmp/copy-of-rewrite", path);
         },
         false},
        {"a FIFO that nobody writes",
         [](const std::string& path) {
             if (mkfifo(path.c_str(), 0644) != 0) {
                 throw std::runtime_error("mkfifo " + path);
             }
         },
         false},
        {"a FIFO held open by a writer that writes nothing",
         [](const std::string& path) {
             if (mkfifo(path.c_str(), 0644) != 0) {
                 throw std::runtime_error("mkfifo " + path);
             }
         },
         true},
    };
    for (const Attack& attack : attacks) {
        SCOPED_TRACE(attack.what);
        SetUp();
        openvpn_plays(OPENVPN_LINES + MARKER_LINE + "exit 0\n");
        hold("tor-stop");
        pid_t driver = launch({});
        ASSERT_TRUE(eventually([] { return called("tor stop"); }, SOON)) << seen();
        // velmo runs as the desktop user, and so does the attacker: the file
        // velmo wrote is theirs, and they may put another in its place.
        ASSERT_EQ(chown(test::REWRITE, AMNESIA, AMNESIA), 0);
        ASSERT_EQ(test::run_as(AMNESIA,
                               [&] {
                                   const std::string own = "/tmp/attacker-ferm.conf";
                                   attack.make(own);
                                   return rename(own.c_str(), test::REWRITE) == 0 ? 0 : 1;
                               }),
                  0);
        int held = attack.held_open ? open(test::REWRITE, O_RDWR) : -1;
        release("tor-stop");
        Outcome outcome = finish(driver);
        if (held >= 0) {
            close(held);
        }

        EXPECT_TRUE(exited_with(outcome, 0));
        EXPECT_EQ(outcome.errors, "connected=0\n");
        EXPECT_EQ(outcome.console, PREPARED + CONNECTING + says::FAILED + says::REWRITE_CHANGED);
        EXPECT_EQ(calls(), (std::vector<std::string>{"tor stop", "tor start"}));
        EXPECT_EQ(read_bytes(test::LIVE), test::tails_ferm());
        EXPECT_EQ(entries_of("/etc/ferm"), std::vector<std::string>{"ferm.conf"});
        EXPECT_FALSE(support::entry_exists_at(HOOK_RAN));
        EXPECT_TRUE(root_is_done());
        TearDown();
    }
}

struct Abandoned {
    const char* what;
    std::string part;
    bool while_tor_stops;  ///< velmo goes while root stops Tor, before OpenVPN runs
    bool killed;           ///< by SIGKILL; otherwise velmo fails on OpenVPN's output
};

// Catches an OpenVPN that goes on trying as root once velmo is gone before the
// tunnel came up (killed, also before OpenVPN started, or failed on OpenVPN's
// output), or Tor left stopped by it for longer than a few seconds.
TEST_F(RealLaunch, EndsOpenVpnAndStartsTorWhenVelmoIsGoneBeforeTheTunnel) {
    const Abandoned cases[] = {
        {"velmo killed while OpenVPN starts", OPENVPN_LINES + "hang\n", false, true},
        {"velmo killed while root stops Tor", OPENVPN_LINES + "hang\n", true, true},
        {"velmo failed on output that is not text",
         OPENVPN_LINES + "gate bytes\nprintf '\\377\\n'\nhang\n", false, false},
    };
    for (const Abandoned& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        openvpn_plays(c.part);
        hold("bytes");
        if (c.while_tor_stops) {
            hold("tor-stop");
        }
        pid_t driver = launch({});
        if (c.while_tor_stops) {
            ASSERT_TRUE(eventually([] { return called("tor stop"); }, SOON)) << seen();
        } else {
            ASSERT_TRUE(
                eventually([&] { return console().ends_with(dots(ferm_lines() + 2)); }, SOON))
                << seen();
        }
        auto ended = std::chrono::steady_clock::now();
        if (c.killed) {
            ASSERT_EQ(kill(driver, SIGKILL), 0);
        } else {
            release("bytes");
        }
        if (c.while_tor_stops) {
            release("tor-stop");
        }
        ASSERT_TRUE(eventually([] { return called("tor start"); }, SOON)) << seen();
        EXPECT_LT(std::chrono::steady_clock::now() - ended, std::chrono::seconds(5));
        Outcome outcome = finish(driver);
        EXPECT_EQ(outcome.status, c.killed ? SIGKILL : 3 << 8);
        const std::vector<std::string> ended_openvpn = {"tor stop", "ferm restart", OPENVPN_STARTED,
                                                        "openvpn ended by SIGTERM", "tor start"};
        if (c.while_tor_stops) {
            // Without velmo to read them, ferm's words end its restart (see
            // RestartsFermFullyWhenVelmoIsGoneBeforeIt): OpenVPN never starts.
            EXPECT_THAT(calls(),
                        AnyOf(Eq(ended_openvpn), Eq(std::vector<std::string>{
                                                     "tor stop", "ferm restart", "tor start"})));
        } else {
            EXPECT_EQ(calls(), ended_openvpn);
        }
        EXPECT_TRUE(eventually([] { return root_is_done(); }, SOON));
        EXPECT_EQ(openvpn_processes(), std::vector<pid_t>{});
        std::vector<std::string> left = handover_folders();
        // Nothing of velmo's is left to remove it after SIGKILL.
        EXPECT_EQ(left.empty(), !c.killed);
        for (const std::string& folder : left) {
            std::filesystem::remove_all(folder);
        }
        TearDown();
    }
}

// Catches a launch that the line budget ends while OpenVPN or its root shell
// go on, Tor left stopped after it, or no failure said; and a budget too small
// for OpenVPN (it is 80 lines for a launch of OpenVPN).
TEST_F(RealLaunch, EndsTheLaunchAndStartsTorWhenTheLineBudgetIsUsedUp) {
    openvpn_plays("for i in $(seq 100); do echo \"2024-05-06 10:00:00 line $i\"; done\nhang\n");
    Outcome outcome = run({"--sbin", SBIN}, REAL_SUDO);
    EXPECT_TRUE(exited_with(outcome, 0));
    EXPECT_EQ(outcome.errors, "connected=0\n");
    EXPECT_EQ(outcome.console, PREPARED + CONNECTING + dots(80) + says::FAILED);
    std::vector<std::string> seen = calls();
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 3),
              (std::vector<std::string>{"tor stop", "ferm restart", OPENVPN_STARTED}));
    // Root's shell and OpenVPN get SIGTERM together: which one notes it first
    // is theirs to decide.
    EXPECT_EQ(std::set<std::string>(seen.begin() + 3, seen.end()),
              (std::set<std::string>{"openvpn ended by SIGTERM", "tor start"}));
    EXPECT_TRUE(eventually([] { return root_is_done(); }));
}

struct TorFailure {
    const char* what;
    std::string part;
    std::vector<std::string> failing;
    std::vector<std::string> args;
    std::vector<std::string> gates;
    std::vector<std::string> expected_calls;
};

// Catches root's note that Tor does not run shown as OpenVPN's output (a dot,
// a debug line), missed, or told before the Connected lines; Tor's failed
// restart for a tunnel that came back not told at the menu; and a launch that
// ends without the tunnel and cannot start Tor again without a word.
TEST_F(RealLaunch, TellsWhenTorCannotBeStarted) {
    std::string ferm_echo;
    for (const std::string& line : test::split_lines(ferm_output_)) {
        ferm_echo += line + "\n\n.";
    }
    const std::string openvpn_echo =
        "2024-05-06 10:00:00 OpenVPN 2.6.3 x86_64-pc-linux-gnu\n\n."
        "2024-05-06 10:00:01 TUN/TAP device tun0 opened\n\n."
        "2024-05-06 10:00:02 Initialization Sequence Completed\n\n.";
    {
        SCOPED_TRACE("at the first marker, then at a later one, in debug mode");
        openvpn_plays(OPENVPN_LINES + MARKER_LINE + "gate later\n" + RESTARTING_LINE + MARKER_LINE +
                      "gate end\n");
        fail_tor("start");
        fail_tor("restart");
        hold("later");
        hold("end");
        pid_t driver = launch({"--watch", "--debug"});
        ASSERT_TRUE(
            eventually([&] { return console().ends_with(says::TOR_NOT_STARTED_CONNECTED); }, SOON))
            << seen();
        release("later");
        ASSERT_TRUE(eventually([&] { return called("tor restart"); }, SOON)) << seen();
        ASSERT_TRUE(eventually(
            [&] { return console().find(says::TOR_NOT_RESTARTED) != std::string::npos; }));
        release("end");
        Outcome outcome = finish(driver);
        EXPECT_TRUE(exited_with(outcome, 0));
        EXPECT_EQ(outcome.errors, "connected=1\n");
        const std::string before = PREPARED + CONNECTING + ferm_echo + openvpn_echo +
                                   CONNECTED_TEXT + says::TOR_NOT_STARTED_CONNECTED +
                                   says::TUNNEL_DOWN;
        EXPECT_EQ(outcome.console,
                  before + says::TUNNEL_UP_AGAIN + says::TOR_NOT_RESTARTED + says::TUNNEL_ENDED);
        EXPECT_THAT(outcome.console, Not(HasSubstr(std::string(TOR_NOT_STARTED_LINE))));
        EXPECT_EQ(calls(), (std::vector<std::string>{"tor stop", "ferm restart", OPENVPN_STARTED,
                                                     "tor start", "tor restart"}));
        TearDown();
    }
    {
        SCOPED_TRACE("when the launch ends without the tunnel");
        SetUp();
        openvpn_plays(OPENVPN_LINES + "exit 1\n");
        fail_tor("start");
        Outcome outcome = run({"--sbin", SBIN}, REAL_SUDO);
        EXPECT_TRUE(exited_with(outcome, 0));
        EXPECT_EQ(outcome.errors, "connected=0\n");
        EXPECT_EQ(outcome.console, PREPARED + CONNECTING + dots(ferm_lines() + 2) + says::FAILED +
                                       says::TOR_NOT_STARTED);
        EXPECT_EQ(calls(), (std::vector<std::string>{"tor stop", "ferm restart", OPENVPN_STARTED,
                                                     "tor start"}));
    }
}

// Catches Tor left stopped by a signal that ends velmo while root is stopping
// it, or a launch that goes on after it (the rewrite installed, ferm
// restarted, OpenVPN started), or a hand-over left behind.
TEST_F(RealLaunch, StartsTorAgainWhenVelmoEndsWhileRootStopsIt) {
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        SetUp();
        openvpn_plays(OPENVPN_LINES + MARKER_LINE + "exit 0\n");
        hold("tor-stop");
        pid_t driver = launch({});
        ASSERT_TRUE(eventually([] { return called("tor stop"); }, SOON)) << seen();
        ASSERT_EQ(kill(driver, signal), 0);
        Outcome outcome = finish(driver);
        EXPECT_TRUE(WIFSIGNALED(outcome.status) && WTERMSIG(outcome.status) == signal)
            << "status " << outcome.status;
        release("tor-stop");
        ASSERT_TRUE(eventually([] { return root_is_done(); }, SOON)) << seen();
        EXPECT_EQ(calls(), (std::vector<std::string>{"tor stop", "tor start"}));
        EXPECT_EQ(read_bytes(test::LIVE), test::tails_ferm());
        EXPECT_EQ(read_bytes(test::REWRITE), driver_rewrite());
        EXPECT_EQ(outcome.console, PREPARED + CONNECTING);
        EXPECT_EQ(handover_folders(), std::vector<std::string>{});
        TearDown();
    }
}

/// Whether the child `pid` was ended by SIGTERM; reaps it (killing it first
/// when nothing ended it).
bool ended_by_sigterm(pid_t pid) {
    int status = 0;
    if (!eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; },
                    std::chrono::seconds(10))) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return false;
    }
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM;
}

// Catches the running tunnel's OpenVPN ended before Tor has stopped (Tor would
// reach out over the physical link meanwhile), or not ended at all.
TEST_F(RealLaunch, EndsTheRunningTunnelOnlyOnceTorHasStopped) {
    std::string program = REAL + "/old/openvpn";
    std::filesystem::create_directories(REAL + "/old");
    test::write_bytes(program, read_bytes("/bin/sleep"));
    chmod(program.c_str(), 0755);
    pid_t old_openvpn = fork();
    if (old_openvpn == 0) {
        execl(program.c_str(), "openvpn", "infinity", static_cast<char*>(nullptr));
        _exit(127);
    }
    openvpn_plays(OPENVPN_LINES + MARKER_LINE + "exit 0\n");
    hold("tor-stop");
    pid_t driver = launch({"--connected"});
    ASSERT_TRUE(eventually([] { return called("tor stop"); }, SOON)) << seen();
    let_a_wrong_order_show();
    int status = 0;
    EXPECT_EQ(waitpid(old_openvpn, &status, WNOHANG), 0) << "ended while Tor runs";
    release("tor-stop");
    Outcome outcome = finish(driver);
    EXPECT_TRUE(ended_by_sigterm(old_openvpn));
    EXPECT_TRUE(exited_with(outcome, 0));
    EXPECT_EQ(outcome.console, PREPARED + says::DISCONNECTING + CONNECTING +
                                   dots(ferm_lines() + 3) + CONNECTED_TEXT);
    EXPECT_EQ(calls(),
              (std::vector<std::string>{"tor stop", "ferm restart", OPENVPN_STARTED, "tor start"}));
}

/// The calls of `pid` to clone(2) wait `microseconds` each, through strace,
/// which runs until ended; its pid, or -1 when strace is not at hand.
pid_t slow_down_forks(pid_t pid, int microseconds) {
    if (access("/usr/bin/strace", X_OK) != 0) {
        return -1;
    }
    const std::string inject = "clone,clone3:delay_enter=" + std::to_string(microseconds);
    const std::string target = std::to_string(pid);
    pid_t tracer = fork();
    if (tracer == 0) {
        execl("/usr/bin/strace", "strace", "-q", "-o", "/dev/null", "-e", "trace=clone,clone3",
              "-e", ("inject=" + inject).c_str(), "-p", target.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    // Traced once the kernel names the tracer.
    bool traced = eventually(
        [&] {
            for (const std::string& line :
                 test::split_lines(slurp("/proc/" + target + "/status"))) {
                if (line.starts_with("TracerPid:") && line != "TracerPid:\t0") {
                    return true;
                }
            }
            return false;
        },
        SOON);
    EXPECT_TRUE(traced) << "strace did not attach";
    return tracer;
}

/// The parent of `pid`, from /proc.
pid_t parent_of(pid_t pid) {
    for (const support::ProcessInfo& process : support::processes()) {
        if (process.pid == pid) {
            return process.parent;
        }
    }
    return 0;
}

// Catches ferm's restart cut short by velmo's absence: velmo gone (SIGKILL)
// while root stops Tor closes the pipe that root's shell writes to; ferm's
// init script must not die of SIGPIPE at its first word, after root has
// installed the rewrite and before ferm loads it, so that /etc/ferm/ferm.conf
// and the rules in force agree.
TEST_F(RealLaunch, RestartsFermFullyWhenVelmoIsGoneBeforeIt) {
    openvpn_plays(OPENVPN_LINES + "hang\n");
    hold("tor-stop");
    pid_t driver = launch({});
    ASSERT_TRUE(eventually([] { return called("tor stop"); }, SOON)) << seen();
    ASSERT_EQ(kill(driver, SIGKILL), 0);
    finish(driver);
    release("tor-stop");
    ASSERT_TRUE(eventually([] { return called("tor start"); }, SOON)) << seen();
    EXPECT_TRUE(eventually([] { return root_is_done(); }, SOON));
    bool live_is_rewrite = read_bytes(test::LIVE) == driver_rewrite();
    bool rules_are_rewrite =
        run_command("iptables-legacy -S OUTPUT").output.find("-A OUTPUT -d 203.0.113.7/32") !=
        std::string::npos;
    EXPECT_EQ(rules_are_rewrite, live_is_rewrite)
        << "the rewrite is " << (live_is_rewrite ? "" : "not ") << "/etc/ferm/ferm.conf\n"
        << seen();
    EXPECT_EQ(openvpn_processes(), std::vector<pid_t>{});
    for (const std::string& folder : handover_folders()) {
        std::filesystem::remove_all(folder);
    }
}

// Catches an OpenVPN started just after velmo went that nothing ends: root's
// watch of velmo's pipe may wake before root's shell has started OpenVPN (here
// root's shell is slowed down by 50 ms at each fork, as on a busy machine);
// OpenVPN must not then run on as root after velmo has gone, with Tor stopped.
TEST_F(RealLaunch, EndsOpenVpnStartedJustAfterVelmoWent) {
    openvpn_plays(OPENVPN_LINES + "hang\n");
    hold("ferm-done");
    pid_t driver = launch({});
    // ferm has printed its line and restarted; its wrapper waits.
    ASSERT_TRUE(eventually([] { return !slurp(RUN + "/ferm.pid").empty(); }, SOON)) << seen();
    pid_t root_shell = parent_of(std::stoi(slurp(RUN + "/ferm.pid")));
    ASSERT_EQ(kill(driver, SIGKILL), 0);
    finish(driver);
    pid_t tracer = slow_down_forks(root_shell, 50000);
    if (tracer < 0) {
        GTEST_SKIP() << "needs strace";
    }
    release("ferm-done");
    EXPECT_TRUE(eventually([] { return called("tor start"); }, std::chrono::seconds(5))) << seen();
    EXPECT_EQ(openvpn_processes(), std::vector<pid_t>{});
    kill(tracer, SIGTERM);
    waitpid(tracer, nullptr, 0);
    for (const std::string& folder : handover_folders()) {
        std::filesystem::remove_all(folder);
    }
}

}  // namespace
}  // namespace velmo
