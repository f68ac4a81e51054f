// disconnect and reset_firewall inside the sandbox: the exact root command
// lines (through a recording sudo first on PATH), the CONNECTED flag, and the
// whole way back with real sudo, bash, mv, killall and ferm's init script.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "firewall/firewall.h"
#include "firewall/support.h"
#include "platform/errors.h"
#include "session/settings.h"

namespace velmo {
namespace {

using namespace test;

const std::string RESTORE_STEPS =
    "mv /tmp/ferm.conf.back /etc/ferm/ferm.conf; /etc/init.d/network-manager restart; "
    "/etc/init.d/ferm restart; /etc/init.d/tor restart";
const std::string DISCONNECT_STEPS = "killall openvpn; " + RESTORE_STEPS;

std::string scratch_dir() {
    const char* dir = std::getenv("SANDBOX_DIR");
    return dir != nullptr ? dir : "/mnt";
}

/// Keeps the process environment's PATH and restores it at the end of a scope.
class PathGuard {
  public:
    explicit PathGuard(const std::string& first) : saved_(std::getenv("PATH")) {
        setenv("PATH", (first + ":" + saved_).c_str(), 1);
    }
    ~PathGuard() { setenv("PATH", saved_.c_str(), 1); }

  private:
    std::string saved_;
};

/// A `sudo` that runs nothing: it records its arguments (each ended by NUL,
/// each call ended by \036), says so on the console, and exits with the status
/// kept in a file.
class RecordingSudo : public ::testing::Test {
  protected:
    void SetUp() override {
        bin_ = scratch_dir() + "/recording-bin";
        log_ = scratch_dir() + "/sudo.log";
        status_ = scratch_dir() + "/sudo.status";
        ask_ = scratch_dir() + "/sudo.ask";
        remove_entry(ask_);
        mkdir(bin_.c_str(), 0755);
        remove_entry(log_);
        write_bytes(status_, "0");
        write_bytes(bin_ + "/sudo",
                    "#!/bin/sh\n"
                    "sleep 0.2\n"
                    "for a in \"$@\"; do printf '%s\\0' \"$a\"; done >>'" +
                        log_ +
                        "'\n"
                        "printf '\\036' >>'" +
                        log_ +
                        "'\n"
                        "echo 'recording sudo ran'\n"
                        "if [ -e '" +
                        ask_ +
                        "' ]; then printf 'Password: '; read -r answer; echo \"got $answer\"; fi\n"
                        "exit $(cat '" +
                        status_ + "')\n");
        chmod((bin_ + "/sudo").c_str(), 0755);
        CONNECTED = false;
    }
    void TearDown() override { CONNECTED = false; }

    /// Every call so far, each as its list of arguments.
    std::vector<std::vector<std::string>> calls() {
        std::vector<std::vector<std::string>> result;
        std::string log = read_if_present(log_).value_or("");
        std::vector<std::string> current;
        std::string arg;
        for (char c : log) {
            if (c == '\036') {
                result.push_back(current);
                current.clear();
            } else if (c == '\0') {
                current.push_back(arg);
                arg.clear();
            } else {
                arg += c;
            }
        }
        EXPECT_TRUE(current.empty() && arg.empty())
            << "unfinished record: the call was not waited for";
        return result;
    }

    std::string bin_, log_, status_, ask_;
};

// Catches a change to the fixed command texts.
TEST_F(RecordingSudo, CommandTextsAreExact) {
    EXPECT_EQ(DISCONNECT_COMMAND, "sudo bash -c '" + DISCONNECT_STEPS + "'");
    EXPECT_EQ(RESTORE_COMMAND, "sudo bash -c '" + RESTORE_STEPS + "'");
}

// Catches a disconnect that runs anything, or stays silent, without a tunnel.
TEST_F(RecordingSudo, DisconnectWhileNotConnectedOnlyPrints) {
    PathGuard path(bin_);
    std::string out = capture_stdout([] { disconnect(); });
    EXPECT_EQ(out, "\n[-] You are not connected to a VPN server.\n");
    EXPECT_TRUE(calls().empty());
    EXPECT_FALSE(CONNECTED);
}

// Catches a wrong command line, a command not waited for, or CONNECTED kept
// when sudo fails: the flag is cleared whatever the command's status.
TEST_F(RecordingSudo, DisconnectRunsTheCommandThenClearsTheFlag) {
    PathGuard path(bin_);
    for (const char* status : {"0", "1"}) {
        SCOPED_TRACE(std::string("sudo exits with ") + status);
        remove_entry(log_);
        write_bytes(status_, status);
        CONNECTED = true;
        std::string out = capture_stdout([] { disconnect(); });
        EXPECT_EQ(out, "recording sudo ran\n");
        EXPECT_EQ(calls(),
                  (std::vector<std::vector<std::string>>{{"bash", "-c", DISCONNECT_STEPS}}));
        EXPECT_FALSE(CONNECTED);
    }
}

// Catches a command that does not share the client's console: sudo must be
// able to ask for the password on it and read the answer.
TEST_F(RecordingSudo, CommandSharesTheConsole) {
    PathGuard path(bin_);
    write_bytes(ask_, "");
    int answer[2];
    ASSERT_EQ(pipe(answer), 0);
    ASSERT_EQ(write(answer[1], "s3cret\n", 7), 7);
    close(answer[1]);
    int saved_stdin = dup(STDIN_FILENO);
    dup2(answer[0], STDIN_FILENO);
    close(answer[0]);
    CONNECTED = true;
    std::string out = capture_stdout([] {
        disconnect();
        reset_firewall();
    });
    dup2(saved_stdin, STDIN_FILENO);
    close(saved_stdin);
    EXPECT_EQ(out,
              "recording sudo ran\nPassword: got s3cret\nrecording sudo ran\nPassword: got \n");
    EXPECT_FALSE(CONNECTED);
}

// Catches a reset that touches CONNECTED, prints something of its own, skips
// the command when not connected, or differs in its command line.
TEST_F(RecordingSudo, ResetRunsTheCommandAndLeavesTheFlag) {
    PathGuard path(bin_);
    for (bool connected : {true, false}) {
        SCOPED_TRACE(connected ? "connected" : "not connected");
        remove_entry(log_);
        write_bytes(status_, "1");
        CONNECTED = connected;
        std::string out = capture_stdout([] {
            reset_firewall();
            reset_firewall();
        });
        EXPECT_EQ(out, "recording sudo ran\nrecording sudo ran\n");
        EXPECT_EQ(calls(), (std::vector<std::vector<std::string>>{{"bash", "-c", RESTORE_STEPS},
                                                                  {"bash", "-c", RESTORE_STEPS}}));
        EXPECT_EQ(CONNECTED, connected);
    }
}

// Catches CONNECTED cleared although the command never ran because the shell
// could not be started. Runs in a child with its own mount namespace, in which
// /bin/sh is not executable.
TEST_F(RecordingSudo, ShellThatCannotStartLeavesTheFlagSet) {
    int status = run_as(0, [&] {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return 10;
        }
        std::string blocker = scratch_dir() + "/not-a-shell";
        write_bytes(blocker, "");
        chmod(blocker.c_str(), 0644);
        if (mount(blocker.c_str(), "/bin/sh", nullptr, MS_BIND, nullptr) != 0) {
            return 11;
        }
        CONNECTED = true;
        try {
            disconnect();
            return 12;
        } catch (const SystemError& e) {
            if (std::string(e.what()) != "start /bin/sh: Permission denied") {
                return 13;
            }
        }
        if (!CONNECTED) {
            return 14;
        }
        try {
            reset_firewall();
            return 15;
        } catch (const SystemError&) {
        }
        return CONNECTED ? 0 : 16;
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(calls().empty());
}

/// Init scripts as the sandbox's /etc/init.d: the real ferm script behind a
/// wrapper that notes the call, and stand-ins for network-manager and tor,
/// which cannot run here. /etc/default/ferm enables ferm's script, which the
/// host's copy does not.
class RealRestore : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        std::string ferm_script = read_bytes("/etc/init.d/ferm");
        std::string dir = scratch_dir() + "/init";
        mkdir(dir.c_str(), 0755);
        log_ = dir + "/calls.log";
        write_bytes(dir + "/default-ferm", "FAST=yes\nCACHE=no\nOPTIONS=\nENABLED=\"yes\"\n");
        ASSERT_EQ(
            mount((dir + "/default-ferm").c_str(), "/etc/default/ferm", nullptr, MS_BIND, nullptr),
            0);
        ASSERT_EQ(mount("tmpfs", "/etc/init.d", "tmpfs", 0, "mode=0755"), 0);
        write_bytes("/etc/init.d/ferm-real", ferm_script);
        write_bytes("/etc/init.d/ferm", "#!/bin/sh\necho \"ferm $*\" >>'" + log_ +
                                            "'\nexec /etc/init.d/ferm-real \"$@\"\n");
        for (const char* service : {"network-manager", "tor"}) {
            write_bytes(std::string("/etc/init.d/") + service,
                        std::string("#!/bin/sh\necho \"") + service + " $*\" >>'" + log_ + "'\n");
        }
        for (const char* script : {"ferm-real", "ferm", "network-manager", "tor"}) {
            chmod((std::string("/etc/init.d/") + script).c_str(), 0755);
        }
    }

    void SetUp() override {
        live_ = tails_ferm();
        reset_client_files(live_);
        CommandResult started = run_command("/etc/init.d/ferm start");
        ASSERT_EQ(started.status, 0) << started.output;
        system_rules_ = rules();
        remove_entry(log_);
        CONNECTED = false;
    }
    void TearDown() override { CONNECTED = false; }

    static std::vector<std::string> rules() {
        return split_lines(run_command("iptables-legacy -S; ip6tables-legacy -S").output);
    }

    /// Prepares for a server and installs the rewrite as the launch command
    /// does, with real mv and ferm's init script.
    void install_rewrite() {
        capture_stdout([] { configure_ferm("203.0.113.7", "udp", "1194"); });
        CommandResult installed =
            run_command("mv -f /tmp/ferm.conf /etc/ferm/ferm.conf && /etc/init.d/ferm restart");
        ASSERT_EQ(installed.status, 0) << installed.output;
        std::vector<std::string> now = rules();
        ASSERT_NE(std::find(now.begin(), now.end(),
                            "-A OUTPUT -d 203.0.113.7/32 -p udp -m udp --dport 1194 -m owner "
                            "--uid-owner 0 -j ACCEPT"),
                  now.end());
        remove_entry(log_);
    }

    /// A process named openvpn (a copy of sleep), as killall sees it.
    pid_t start_openvpn() {
        std::string program = scratch_dir() + "/openvpn";
        write_bytes(program, read_bytes("/bin/sleep"));
        chmod(program.c_str(), 0755);
        pid_t pid = fork();
        if (pid == 0) {
            execl(program.c_str(), "openvpn", "infinity", static_cast<char*>(nullptr));
            _exit(127);
        }
        return pid;
    }

    static std::string log_;
    std::string live_;
    std::vector<std::string> system_rules_;
};

std::string RealRestore::log_;

/// Whether SIGTERM or SIGKILL is pending for `pid`.
bool fatal_signal_pending(pid_t pid) {
    std::optional<std::string> status = read_if_present("/proc/" + std::to_string(pid) + "/status");
    for (const std::string& line : split_lines(status.value_or(""))) {
        if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) {
            unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
            if ((mask >> (SIGTERM - 1) & 1) != 0 || (mask >> (SIGKILL - 1) & 1) != 0) {
                return true;
            }
        }
    }
    return false;
}

/// Whether the child `pid` runs on, untouched by any signal.
bool still_running(pid_t pid) {
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == 0 && !fatal_signal_pending(pid);
}

/// Whether the child `pid` was ended by SIGTERM; reaps it. Once killall has
/// returned, the signal has been delivered or is pending, so waiting is safe;
/// a child that nobody signalled is killed here instead of waited for.
bool ended_by_sigterm(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == 0) {
        if (!fatal_signal_pending(pid)) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return false;
        }
        waitpid(pid, &status, 0);
    }
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM;
}

// Catches a disconnect that leaves OpenVPN running, the rewrite in force, the
// backup behind, the services not restarted in order, or CONNECTED set.
TEST_F(RealRestore, DisconnectEndsOpenVpnAndPutsTailsFirewallBack) {
    install_rewrite();
    pid_t openvpn = start_openvpn();
    CONNECTED = true;

    capture_stdout([] { disconnect(); });

    EXPECT_TRUE(ended_by_sigterm(openvpn));
    EXPECT_FALSE(CONNECTED);
    EXPECT_EQ(read_bytes(LIVE), live_);
    EXPECT_FALSE(entry_present(BACKUP));
    EXPECT_EQ(rules(), system_rules_);
    EXPECT_EQ(read_if_present(log_), "network-manager restart\nferm restart\ntor restart\n");
}

// Catches a reset that ends the tunnel or clears CONNECTED, or a second reset
// that skips the restarts when the backup is already gone.
TEST_F(RealRestore, ResetPutsTailsFirewallBackAndLeavesTheTunnel) {
    install_rewrite();
    pid_t openvpn = start_openvpn();
    CONNECTED = true;

    capture_stdout([] { reset_firewall(); });

    EXPECT_TRUE(CONNECTED);
    EXPECT_TRUE(still_running(openvpn)) << "openvpn was ended";
    EXPECT_EQ(read_bytes(LIVE), live_);
    EXPECT_FALSE(entry_present(BACKUP));
    EXPECT_EQ(rules(), system_rules_);

    capture_stdout([] { reset_firewall(); });
    EXPECT_EQ(read_bytes(LIVE), live_);
    EXPECT_EQ(rules(), system_rules_);
    EXPECT_EQ(read_if_present(log_),
              "network-manager restart\nferm restart\ntor restart\n"
              "network-manager restart\nferm restart\ntor restart\n");

    EXPECT_TRUE(still_running(openvpn)) << "openvpn was ended";
    kill(openvpn, SIGKILL);
    waitpid(openvpn, nullptr, 0);
}

// Catches a disconnect that stops at the first failing step: without OpenVPN
// and without a backup every step is still attempted and the flag cleared.
TEST_F(RealRestore, DisconnectWithNothingToUndoStillRestartsEverything) {
    CONNECTED = true;
    capture_stdout([] { disconnect(); });
    EXPECT_FALSE(CONNECTED);
    EXPECT_EQ(read_bytes(LIVE), live_);
    EXPECT_EQ(rules(), system_rules_);
    EXPECT_EQ(read_if_present(log_), "network-manager restart\nferm restart\ntor restart\n");
}

const std::string NOT_RESTORED =
    "\n[-] Tails' own firewall configuration could not be restored: velmo has no copy of it "
    "left, and Tor stays limited to the VPN tunnel. Restarting Tails restores it.\n";

// Catches a reset or disconnect without a backup that leaves Tor held to the
// tunnel without a word, or that skips the restarts.
TEST_F(RealRestore, WithoutABackupSaysThatTailsFirewallIsNotBack) {
    for (bool connected : {false, true}) {
        SCOPED_TRACE(connected ? "disconnect" : "reset");
        SetUp();
        install_rewrite();
        std::string rewrite = read_bytes(LIVE);
        remove_entry(BACKUP);
        CONNECTED = connected;
        std::string out = capture_stdout([&] { connected ? disconnect() : reset_firewall(); });
        EXPECT_THAT(out, ::testing::EndsWith(NOT_RESTORED));
        EXPECT_EQ(read_bytes(LIVE), rewrite);
        EXPECT_TRUE(tor_limited_to_tunnel());
        EXPECT_EQ(read_if_present(log_), "network-manager restart\nferm restart\ntor restart\n");
    }
}

// Catches the notice shown after a restore that worked, or after a reset that
// found nothing to undo.
TEST_F(RealRestore, SaysNothingMoreWhenTailsFirewallIsBack) {
    EXPECT_FALSE(tor_limited_to_tunnel());
    EXPECT_EQ(capture_stdout([] { reset_firewall(); }).find("[-]"), std::string::npos);
    install_rewrite();
    EXPECT_TRUE(tor_limited_to_tunnel());
    EXPECT_EQ(capture_stdout([] { reset_firewall(); }).find("[-]"), std::string::npos);
    EXPECT_FALSE(tor_limited_to_tunnel());
}

// Catches a reset that has root move a link, a folder or another user's file
// over the live configuration (ferm would then load what a link points to).
TEST_F(RealRestore, ResetRefusesABackupThatIsNotVelmosCopy) {
    struct Planted {
        const char* what;
        std::string make;
    };
    const std::string elsewhere = scratch_dir() + "/elsewhere.conf";
    write_bytes(elsewhere, "# planted\n");
    const Planted cases[] = {
        {"a symbolic link", "ln -s " + elsewhere + " " + std::string(BACKUP)},
        {"a directory", "mkdir " + std::string(BACKUP)},
        {"another user's file",
         "cp " + elsewhere + " " + std::string(BACKUP) + " && chown nobody " + std::string(BACKUP)},
    };
    for (const Planted& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        install_rewrite();
        std::string rewrite = read_bytes(LIVE);
        std::vector<std::string> rules_before = rules();
        run_command("rm -rf " + std::string(BACKUP));
        CommandResult planted = run_command(c.make);
        ASSERT_EQ(planted.status, 0) << planted.output;
        EXPECT_EQ(capture_stdout([] { reset_firewall(); }),
                  "\n[-] Nothing was reset: /tmp/ferm.conf.back is " + std::string(c.what) +
                      ", not velmo's copy of Tails' firewall configuration.\n");
        EXPECT_EQ(read_bytes(LIVE), rewrite);
        EXPECT_EQ(rules(), rules_before);
        EXPECT_EQ(read_if_present(log_), std::nullopt) << "a service was restarted";
        EXPECT_EQ(read_bytes(elsewhere), "# planted\n");
        run_command("rm -rf " + std::string(BACKUP));
    }
}

}  // namespace
}  // namespace velmo
