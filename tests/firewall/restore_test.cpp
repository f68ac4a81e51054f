// disconnect and reset_firewall inside the sandbox: the exact root command
// texts, what velmo makes of each answer (through a recording sudo first on
// PATH), and the whole way back with real sudo, bash, killall, root's install
// and ferm's init script, attacked through the backup.

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "firewall/firewall.h"
#include "firewall/host.h"
#include "firewall/support.h"
#include "harness/messages.h"
#include "platform/digest.h"
#include "platform/errors.h"
#include "session/settings.h"

namespace velmo {
namespace {

using namespace test;

const std::string PREAMBLE =
    "trap \"\" INT QUIT; s=64; trap \"exit \\$s\" EXIT; trap exit TERM HUP; ";
const std::string SERVICES =
    "[ ! -e /etc/init.d/network-manager ] || /etc/init.d/network-manager restart; "
    "/etc/init.d/ferm restart; /etc/init.d/tor restart";
const std::string FUNCTION(INSTALL_FERM_CONF_FUNCTION);

std::string install_backup(const std::string& digest) {
    return "install_ferm_conf /tmp/ferm.conf.back " + digest + "; ";
}

/// What root's bash gets from restore_command and disconnect_command.
std::string restore_script(const std::optional<std::string>& digest) {
    return PREAMBLE + (digest ? FUNCTION + "; " + install_backup(*digest) : "") + SERVICES;
}
std::string disconnect_script(const std::optional<std::string>& digest) {
    return PREAMBLE +
           (digest ? FUNCTION + "; killall openvpn; " + install_backup(*digest)
                   : "killall openvpn; ") +
           SERVICES;
}

const std::string CHANGED_NOT_INSTALLED =
    "\n[-] /tmp/ferm.conf.back was changed behind velmo's back, so it was not installed.\n";
const std::string UNPROVEN_NOT_INSTALLED =
    "\n[-] velmo cannot show that /tmp/ferm.conf.back is a copy of Tails' own firewall "
    "configuration, so it was not installed.\n";
const std::string CHANGED_NOT_RESET =
    "\n[-] Nothing was reset: /tmp/ferm.conf.back was changed behind velmo's back, so velmo does "
    "not install it. Restarting Tails restores Tails' own firewall.\n";
const std::string UNPROVEN_NOT_RESET =
    "\n[-] Nothing was reset: velmo cannot show that /tmp/ferm.conf.back is a copy of Tails' own "
    "firewall configuration, so it does not install it. Restarting Tails restores Tails' own "
    "firewall.\n";
const std::string NOT_RESTORED =
    "\n[-] Tails' own firewall configuration could not be restored: velmo has no copy of it "
    "left, and Tor stays limited to the VPN tunnel. Restarting Tails restores it.\n";

// Catches a change to the command texts: the install step (and the function
// it calls) only with a digest, OpenVPN ended only by the disconnect,
// network-manager restarted only where its init script exists, and nothing
// that would end the single-quoted script early.
TEST(RestoreCommand, TextsAreExact) {
    const std::string digest = sha256_hex("backup\n");
    const std::string restore = restore_command(std::nullopt);
    const std::string restore_installing = restore_command(digest);
    const std::string disconnect_plain = disconnect_command(std::nullopt);
    const std::string disconnect_installing = disconnect_command(digest);
    EXPECT_EQ(restore, "sudo bash -c '" + PREAMBLE + SERVICES + "'");
    EXPECT_EQ(restore_installing, "sudo bash -c '" + PREAMBLE + FUNCTION +
                                      "; install_ferm_conf /tmp/ferm.conf.back " + digest + "; " +
                                      SERVICES + "'");
    EXPECT_EQ(disconnect_plain, "sudo bash -c '" + PREAMBLE + "killall openvpn; " + SERVICES + "'");
    EXPECT_EQ(disconnect_installing, "sudo bash -c '" + PREAMBLE + FUNCTION +
                                         "; killall openvpn; install_ferm_conf "
                                         "/tmp/ferm.conf.back " +
                                         digest + "; " + SERVICES + "'");
    for (const std::string& command :
         {restore, restore_installing, disconnect_plain, disconnect_installing}) {
        const std::string opening = "sudo bash -c '";
        ASSERT_EQ(command.rfind(opening, 0), 0u);
        EXPECT_EQ(command.find('\'', opening.size()), command.size() - 1) << command;
    }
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
/// each call ended by \036), says so on the console, and ends as the status
/// file says: with that number (64 and more as root's shell would, 1 as sudo
/// does for a refused password), or killed when it says "kill". The
/// configuration in force is Tails' own, and velmo remembers no backup.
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
        write_bytes(status_, "64");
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
                        "status=$(cat '" +
                        status_ +
                        "')\n"
                        "[ \"$status\" != kill ] || kill -KILL $$\n"
                        "exit $status\n");
        chmod((bin_ + "/sudo").c_str(), 0755);
        live_ = tails_ferm();
        reset_client_files(live_);
        forget_backup();
        CONNECTED = false;
    }
    void TearDown() override {
        CONNECTED = false;
        forget_backup();
    }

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

    /// Has velmo make the backup, as the first Connect of a run does.
    void make_backup() {
        bool prepared = false;
        capture_stdout([&] { prepared = configure_ferm("203.0.113.7", "udp", "1194"); });
        ASSERT_TRUE(prepared);
        ASSERT_EQ(read_bytes(BACKUP), live_);
    }

    std::string bin_, log_, status_, ask_, live_;
};

using Calls = std::vector<std::vector<std::string>>;

// Catches a disconnect that runs anything, or stays silent, without a tunnel.
TEST_F(RecordingSudo, DisconnectWhileNotConnectedOnlyPrints) {
    PathGuard path(bin_);
    bool result = false;
    std::string out = capture_stdout([&] { result = disconnect(); });
    EXPECT_EQ(out, "\n[-] You are not connected to a VPN server.\n");
    EXPECT_TRUE(result);
    EXPECT_TRUE(calls().empty());
    EXPECT_FALSE(CONNECTED);
}

// Catches a wrong command line, a command not waited for, the install step
// missing for the backup velmo made or present without one, root's refusal of
// the file not reported, or CONNECTED kept once root ran.
TEST_F(RecordingSudo, DisconnectRunsTheCommandThenClearsTheFlag) {
    struct Case {
        const char* what;
        bool backup;
        const char* status;
        std::string output;
    };
    const Case cases[] = {
        {"no backup, root ran", false, "64", "recording sudo ran\n"},
        {"velmo's backup, root ran", true, "64", "recording sudo ran\n"},
        {"velmo's backup, root refused it", true, "65",
         "recording sudo ran\n" + CHANGED_NOT_INSTALLED},
        {"no backup, Tor bit set", false, "66", "recording sudo ran\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        if (c.backup) {
            make_backup();
        }
        PathGuard path(bin_);
        write_bytes(status_, c.status);
        CONNECTED = true;
        bool result = false;
        std::string out = capture_stdout([&] { result = disconnect(); });
        EXPECT_EQ(out, c.output);
        std::optional<std::string> digest;
        if (c.backup) {
            digest = sha256_hex(live_);
        }
        EXPECT_EQ(calls(), (Calls{{"bash", "-c", disconnect_script(digest)}}));
        EXPECT_TRUE(result);
        EXPECT_FALSE(CONNECTED);
    }
}

// Catches a refused password (or a sudo that ran nothing for another reason)
// taken for a restore: the one "Nothing was done" line, CONNECTED kept,
// disconnect false, and the backup untouched and still vouched for, so that
// the next try installs it.
TEST_F(RecordingSudo, SudoThatRanNothingChangesNothing) {
    make_backup();
    PathGuard path(bin_);
    for (const char* status : {"1", "0", "126", "127", "80", "kill"}) {
        SCOPED_TRACE(std::string("sudo ends with ") + status);
        remove_entry(log_);
        write_bytes(status_, status);
        CONNECTED = true;
        bool result = true;
        std::string out = capture_stdout([&] { result = disconnect(); });
        EXPECT_EQ(out, "recording sudo ran\n" + says::NOT_DONE);
        EXPECT_FALSE(result);
        EXPECT_TRUE(CONNECTED);
        out = capture_stdout([] { reset_firewall(); });
        EXPECT_EQ(out, "recording sudo ran\n" + says::NOT_DONE);
        EXPECT_TRUE(CONNECTED);
        EXPECT_EQ(calls(), (Calls{{"bash", "-c", disconnect_script(sha256_hex(live_))},
                                  {"bash", "-c", restore_script(sha256_hex(live_))}}));
        EXPECT_EQ(read_bytes(BACKUP), live_);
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
        CONNECTED = connected;
        std::string out = capture_stdout([] {
            reset_firewall();
            reset_firewall();
        });
        EXPECT_EQ(out, "recording sudo ran\nrecording sudo ran\n");
        EXPECT_EQ(calls(), (Calls{{"bash", "-c", restore_script(std::nullopt)},
                                  {"bash", "-c", restore_script(std::nullopt)}}));
        EXPECT_EQ(CONNECTED, connected);
    }
}

// Catches a backup that velmo cannot vouch for handed to root: reset refuses
// before sudo is asked anything; disconnect still ends the tunnel and restarts
// the services, without the install step, and says why the backup stayed.
TEST_F(RecordingSudo, BackupVelmoCannotVouchForIsNeverHandedToRoot) {
    struct Case {
        const char* what;
        std::function<void()> plant;
        std::string reset_line;
        std::string disconnect_line;
    };
    const std::string elsewhere = scratch_dir() + "/elsewhere.conf";
    const Case cases[] = {
        {"swapped after velmo made it",
         [&] {
             make_backup();
             write_bytes(BACKUP, with_hook(live_));
         },
         CHANGED_NOT_RESET, CHANGED_NOT_INSTALLED},
        {"not velmo's, and the live file does not show it",
         [&] { write_bytes(BACKUP, live_ + "# and one line more\n"); }, UNPROVEN_NOT_RESET,
         UNPROVEN_NOT_INSTALLED},
        {"a symbolic link",
         [&] {
             write_bytes(elsewhere, live_);
             make_symlink(elsewhere, BACKUP);
         },
         "\n[-] Nothing was reset: /tmp/ferm.conf.back is a symbolic link, not velmo's copy of "
         "Tails' firewall configuration.\n",
         "\n[-] /tmp/ferm.conf.back is a symbolic link, not velmo's copy of Tails' firewall "
         "configuration, so it was not installed.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        c.plant();
        const std::optional<std::string> planted = read_if_present(BACKUP);
        PathGuard path(bin_);
        EXPECT_EQ(capture_stdout([] { reset_firewall(); }), c.reset_line);
        EXPECT_TRUE(calls().empty()) << "sudo was asked";

        CONNECTED = true;
        bool result = false;
        EXPECT_EQ(capture_stdout([&] { result = disconnect(); }),
                  "recording sudo ran\n" + c.disconnect_line);
        EXPECT_EQ(calls(), (Calls{{"bash", "-c", disconnect_script(std::nullopt)}}));
        EXPECT_TRUE(result);
        EXPECT_FALSE(CONNECTED);
        EXPECT_EQ(read_if_present(BACKUP), planted);
        remove_entry(BACKUP);
    }
}

// Catches a disconnect that fails before it ends the tunnel because nothing
// can show the backup: with no live file, a backup from an earlier run is
// unproven, and the tunnel still ends and the services restart without it.
TEST_F(RecordingSudo, DisconnectWithABackupAndNoLiveFileStillEndsTheTunnel) {
    write_bytes(BACKUP, live_);
    remove_entry(LIVE);
    PathGuard path(bin_);
    CONNECTED = true;
    bool result = false;
    EXPECT_EQ(capture_stdout([&] { result = disconnect(); }),
              "recording sudo ran\n" + UNPROVEN_NOT_INSTALLED);
    EXPECT_EQ(calls(), (Calls{{"bash", "-c", disconnect_script(std::nullopt)}}));
    EXPECT_TRUE(result);
    EXPECT_FALSE(CONNECTED);
    EXPECT_EQ(read_bytes(BACKUP), live_);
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
/// wrapper that notes the call, and a stand-in for tor, which cannot run here;
/// none for network-manager, as on Tails, unless a test makes one.
/// /etc/default/ferm enables ferm's script, which the host's copy does not.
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
        write_bytes("/etc/init.d/tor", "#!/bin/sh\necho \"tor $*\" >>'" + log_ + "'\n");
        for (const char* script : {"ferm-real", "ferm", "tor"}) {
            chmod((std::string("/etc/init.d/") + script).c_str(), 0755);
        }
    }

    void SetUp() override {
        live_ = tails_ferm();
        reset_client_files(live_);
        ASSERT_EQ(chown("/etc/ferm", 0, 0), 0);
        ASSERT_EQ(chmod("/etc/ferm", 0755), 0);
        remove_entry(NETWORK_MANAGER);
        remove_entry(HOOK_MARKER);
        forget_backup();
        CommandResult started = run_command("/etc/init.d/ferm start");
        ASSERT_EQ(started.status, 0) << started.output;
        system_rules_ = rules();
        remove_entry(log_);
        CONNECTED = false;
    }
    void TearDown() override {
        CONNECTED = false;
        forget_backup();
        remove_entry(NETWORK_MANAGER);
        EXPECT_EQ(chown("/etc/ferm", 0, 0), 0);
        EXPECT_EQ(chmod("/etc/ferm", 0755), 0);
    }

    static std::vector<std::string> rules() {
        return split_lines(run_command("iptables-legacy -S; ip6tables-legacy -S").output);
    }

    /// Prepares for a server and has root install the rewrite and restart
    /// ferm, as the launch command does.
    void install_rewrite() {
        bool prepared = false;
        capture_stdout([&] { prepared = configure_ferm("203.0.113.7", "udp", "1194"); });
        ASSERT_TRUE(prepared);
        std::optional<std::string> digest = written_rewrite_digest();
        ASSERT_TRUE(digest.has_value());
        CommandResult installed =
            run_command(root_command(FUNCTION + "; " + install_ferm_conf_step(REWRITE, *digest) +
                                         " && /etc/init.d/ferm restart",
                                     RootInterrupts::ignored));
        ASSERT_EQ(installed.status, 64) << installed.output;
        rewrite_ = read_bytes(LIVE);
        ASSERT_EQ(rewrite_, rewrite_ferm_config(live_, "203.0.113.7", "udp", "1194"));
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

    /// Runs disconnect (connected) or reset_firewall; what it printed.
    static std::string restore_by(bool by_disconnect) {
        if (!by_disconnect) {
            return capture_stdout([] { reset_firewall(); });
        }
        CONNECTED = true;
        bool result = false;
        std::string out = capture_stdout([&] { result = disconnect(); });
        EXPECT_TRUE(result);
        EXPECT_FALSE(CONNECTED);
        return out;
    }

    static constexpr const char* NETWORK_MANAGER = "/etc/init.d/network-manager";
    static std::string log_;
    std::string live_, rewrite_;
    std::vector<std::string> system_rules_;
};

std::string RealRestore::log_;

const std::string SERVICES_RESTARTED = "ferm restart\ntor restart\n";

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

/// What ferm's init script prints when it restarts ferm.
const std::string FERM_SAYS = "Reloading Firewall configuration....\n";

/// A restore that went well prints ferm's line and nothing else: no step
/// failed or found no script.
void expect_quiet_restore(const std::string& out) {
    EXPECT_EQ(out, FERM_SAYS);
}

// Catches a disconnect that leaves OpenVPN running, the rewrite in force, the
// backup behind, Tails' file with the backup's owner, group or mode, a
// network-manager step that fails on Tails (which has no such script), the
// services not restarted in order, or CONNECTED set.
TEST_F(RealRestore, DisconnectEndsOpenVpnAndPutsTailsFirewallBack) {
    install_rewrite();
    // Root's file must not take its mode or group from velmo's copy.
    ASSERT_EQ(chmod(BACKUP, 0600), 0);
    ASSERT_EQ(chown(BACKUP, 0, gid_of("adm")), 0);
    pid_t openvpn = start_openvpn();

    std::string out = restore_by(true);

    expect_quiet_restore(out);
    EXPECT_TRUE(ended_by_sigterm(openvpn));
    EXPECT_EQ(read_bytes(LIVE), live_);
    EXPECT_EQ(ownership_of(LIVE), (Ownership{0, 0, 0644}));
    EXPECT_FALSE(entry_present(BACKUP));
    EXPECT_EQ(rules(), system_rules_);
    EXPECT_EQ(read_if_present(log_), SERVICES_RESTARTED);
    EXPECT_EQ(listing("/etc/ferm"), "ferm.conf\n");
}

// Catches a reset that ends the tunnel or clears CONNECTED, leaves Tails' file
// with the backup's mode, or a second reset that skips the restarts when the
// backup is already gone.
TEST_F(RealRestore, ResetPutsTailsFirewallBackAndLeavesTheTunnel) {
    install_rewrite();
    ASSERT_EQ(chmod(BACKUP, 0600), 0);
    pid_t openvpn = start_openvpn();
    CONNECTED = true;

    expect_quiet_restore(capture_stdout([] { reset_firewall(); }));

    EXPECT_TRUE(CONNECTED);
    EXPECT_TRUE(still_running(openvpn)) << "openvpn was ended";
    EXPECT_EQ(read_bytes(LIVE), live_);
    EXPECT_EQ(ownership_of(LIVE), (Ownership{0, 0, 0644}));
    EXPECT_FALSE(entry_present(BACKUP));
    EXPECT_EQ(rules(), system_rules_);

    expect_quiet_restore(capture_stdout([] { reset_firewall(); }));
    EXPECT_EQ(read_bytes(LIVE), live_);
    EXPECT_EQ(rules(), system_rules_);
    EXPECT_EQ(read_if_present(log_), SERVICES_RESTARTED + SERVICES_RESTARTED);

    EXPECT_TRUE(still_running(openvpn)) << "openvpn was ended";
    kill(openvpn, SIGKILL);
    waitpid(openvpn, nullptr, 0);
}

// Catches network-manager left alone where it has an init script, or
// restarted after ferm and Tor.
TEST_F(RealRestore, NetworkManagerIsRestartedFirstWhereItHasAScript) {
    for (bool by_disconnect : {false, true}) {
        SCOPED_TRACE(by_disconnect ? "disconnect" : "reset");
        SetUp();
        write_bytes(NETWORK_MANAGER, "#!/bin/sh\necho \"network-manager $*\" >>'" + log_ + "'\n");
        ASSERT_EQ(chmod(NETWORK_MANAGER, 0755), 0);
        install_rewrite();

        expect_quiet_restore(restore_by(by_disconnect));

        EXPECT_EQ(read_bytes(LIVE), live_);
        EXPECT_EQ(read_if_present(log_), "network-manager restart\n" + SERVICES_RESTARTED);
    }
}

// Catches a disconnect that stops at the first failing step: without OpenVPN
// and without a backup every step is still attempted and the flag cleared.
TEST_F(RealRestore, DisconnectWithNothingToUndoStillRestartsEverything) {
    expect_quiet_restore(restore_by(true));
    EXPECT_EQ(read_bytes(LIVE), live_);
    EXPECT_EQ(rules(), system_rules_);
    EXPECT_EQ(read_if_present(log_), SERVICES_RESTARTED);
}

// Catches a reset or disconnect without a backup that leaves Tor held to the
// tunnel without a word, or that skips the restarts.
TEST_F(RealRestore, WithoutABackupSaysThatTailsFirewallIsNotBack) {
    for (bool by_disconnect : {false, true}) {
        SCOPED_TRACE(by_disconnect ? "disconnect" : "reset");
        SetUp();
        install_rewrite();
        remove_entry(BACKUP);
        EXPECT_EQ(restore_by(by_disconnect), FERM_SAYS + NOT_RESTORED);
        EXPECT_EQ(read_bytes(LIVE), rewrite_);
        EXPECT_TRUE(tor_limited_to_tunnel());
        EXPECT_EQ(read_if_present(log_), SERVICES_RESTARTED);
    }
}

// Catches the notice shown after a restore that worked, or after a reset that
// found nothing to undo.
TEST_F(RealRestore, SaysNothingMoreWhenTailsFirewallIsBack) {
    EXPECT_FALSE(tor_limited_to_tunnel());
    expect_quiet_restore(capture_stdout([] { reset_firewall(); }));
    install_rewrite();
    EXPECT_TRUE(tor_limited_to_tunnel());
    expect_quiet_restore(capture_stdout([] { reset_firewall(); }));
    EXPECT_FALSE(tor_limited_to_tunnel());
}

// Catches a reset that has root install a link, a folder or another user's
// file (ferm would then load what a link points to).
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
        std::vector<std::string> rules_before = rules();
        run_command("rm -rf " + std::string(BACKUP));
        CommandResult planted = run_command(c.make);
        ASSERT_EQ(planted.status, 0) << planted.output;
        EXPECT_EQ(capture_stdout([] { reset_firewall(); }),
                  "\n[-] Nothing was reset: /tmp/ferm.conf.back is " + std::string(c.what) +
                      ", not velmo's copy of Tails' firewall configuration.\n");
        EXPECT_EQ(read_bytes(LIVE), rewrite_);
        EXPECT_EQ(rules(), rules_before);
        EXPECT_EQ(read_if_present(log_), std::nullopt) << "a service was restarted";
        EXPECT_EQ(read_bytes(elsewhere), "# planted\n");
        run_command("rm -rf " + std::string(BACKUP));
    }
}

/// What a hooked backup would do if root installed it and ferm loaded it: the
/// hook runs as root. Shows that the attack in the tests below is real.
void expect_hook_runs_when_loaded(const std::string& hooked) {
    const std::string file = scratch_dir() + "/hooked.conf";
    write_bytes(file, hooked);
    CommandResult loaded = run_command("ferm " + file);
    ASSERT_EQ(loaded.status, 0) << loaded.output;
    ASSERT_TRUE(entry_present(HOOK_MARKER)) << "the hook did not run";
    remove_entry(HOOK_MARKER);
    CommandResult back = run_command("ferm " + std::string(LIVE));
    ASSERT_EQ(back.status, 0) << back.output;
}

// Catches a backup swapped after velmo made it (same length, one comment line
// turned into a hook that root would run) being installed: reset refuses
// before asking for the password, disconnect restarts the services without
// it; the rewrite stays in force, untouched, and says so.
TEST_F(RealRestore, BackupSwappedAfterVelmoMadeItIsRefusedBeforeRootIsAsked) {
    const std::string hooked = with_hook(live_);
    ASSERT_EQ(hooked.size(), live_.size());
    expect_hook_runs_when_loaded(hooked);
    for (bool by_disconnect : {false, true}) {
        SCOPED_TRACE(by_disconnect ? "disconnect" : "reset");
        SetUp();
        install_rewrite();
        write_bytes(BACKUP, hooked);
        std::vector<std::string> rules_before = rules();

        std::string out = restore_by(by_disconnect);

        if (by_disconnect) {
            EXPECT_EQ(out, FERM_SAYS + CHANGED_NOT_INSTALLED + NOT_RESTORED);
            EXPECT_EQ(read_if_present(log_), SERVICES_RESTARTED);
        } else {
            EXPECT_EQ(out, CHANGED_NOT_RESET);
            EXPECT_EQ(read_if_present(log_), std::nullopt) << "a service was restarted";
        }
        EXPECT_FALSE(entry_present(HOOK_MARKER)) << "the hooked backup was loaded";
        EXPECT_EQ(read_bytes(LIVE), rewrite_);
        EXPECT_EQ(rules(), rules_before);
        EXPECT_EQ(read_bytes(BACKUP), hooked);
    }
}

// Catches root installing a backup that was swapped after velmo checked it
// and before root copied it (here by a sudo that swaps the file, then runs the
// real sudo): root's own copy fails the digest, nothing is installed, the
// services restart with the rewrite in force, and velmo says so.
TEST_F(RealRestore, BackupSwappedWhileSudoStartsIsRefusedByRoot) {
    const std::string hooked = with_hook(live_);
    const std::string hooked_file = scratch_dir() + "/hooked.conf";
    const std::string bin = scratch_dir() + "/swapping-bin";
    mkdir(bin.c_str(), 0755);
    write_bytes(bin + "/sudo", "#!/bin/sh\ncp '" + hooked_file +
                                   "' /tmp/ferm.conf.back.new && mv -f /tmp/ferm.conf.back.new "
                                   "/tmp/ferm.conf.back\nexec /usr/bin/sudo \"$@\"\n");
    ASSERT_EQ(chmod((bin + "/sudo").c_str(), 0755), 0);
    for (bool by_disconnect : {false, true}) {
        SCOPED_TRACE(by_disconnect ? "disconnect" : "reset");
        SetUp();
        install_rewrite();
        write_bytes(hooked_file, hooked);
        const Ownership live_ownership = ownership_of(LIVE);

        std::string out;
        {
            PathGuard path(bin);
            out = restore_by(by_disconnect);
        }

        EXPECT_EQ(out, FERM_SAYS + CHANGED_NOT_INSTALLED + NOT_RESTORED);
        EXPECT_FALSE(entry_present(HOOK_MARKER)) << "the hooked backup was loaded";
        EXPECT_EQ(read_bytes(LIVE), rewrite_);
        EXPECT_EQ(ownership_of(LIVE), live_ownership);
        EXPECT_EQ(read_bytes(BACKUP), hooked);
        EXPECT_EQ(listing("/etc/ferm"), "ferm.conf\n");
        EXPECT_EQ(read_if_present(log_), SERVICES_RESTARTED);
    }
}

// Catches a backup that velmo did not make in this run (velmo started again
// after a Connect) refused although the root-owned live file shows it to be
// Tails' own: the live file is the backup, or velmo's rewrite of it.
TEST_F(RealRestore, BackupFromAnEarlierRunIsRestoredWhenTheLiveFileShowsIt) {
    for (bool by_disconnect : {false, true}) {
        for (bool live_is_rewrite : {false, true}) {
            SCOPED_TRACE(
                std::string(by_disconnect ? "disconnect" : "reset") +
                (live_is_rewrite ? ", live file is the rewrite" : ", live file is Tails'"));
            SetUp();
            if (live_is_rewrite) {
                write_bytes(LIVE, rewrite_ferm_config(live_, "198.51.100.20", "tcp", "443"));
            }
            write_bytes(BACKUP, live_);
            ASSERT_EQ(chmod(BACKUP, 0600), 0);

            expect_quiet_restore(restore_by(by_disconnect));

            EXPECT_EQ(read_bytes(LIVE), live_);
            EXPECT_EQ(ownership_of(LIVE), (Ownership{0, 0, 0644}));
            EXPECT_FALSE(entry_present(BACKUP));
            EXPECT_EQ(rules(), system_rules_);
            EXPECT_EQ(read_if_present(log_), SERVICES_RESTARTED);
        }
    }
}

// Catches a backup from an earlier run installed on the word of a live file
// that anyone but root could have written, that is not the backup or its
// rewrite, or that cannot tell the backup's line ends: reset refuses before
// asking, disconnect restarts the services without it; nothing changes.
TEST_F(RealRestore, BackupFromAnEarlierRunIsRefusedWhenTheLiveFileCannotShowIt) {
    struct Case {
        const char* what;
        std::function<void(const std::string& live, const std::string& rewrite)> plant;
    };
    const Case cases[] = {
        {"the live file is another user's",
         [](const std::string& live, const std::string& rewrite) {
             write_bytes(LIVE, rewrite);
             ASSERT_EQ(chown(LIVE, uid_of("amnesia"), uid_of("amnesia")), 0);
             write_bytes(BACKUP, live);
         }},
        {"the live file's folder is writable by its group",
         [](const std::string& live, const std::string& rewrite) {
             write_bytes(LIVE, rewrite);
             ASSERT_EQ(chmod("/etc/ferm", 0775), 0);
             write_bytes(BACKUP, live);
         }},
        {"the live file is the rewrite of another file",
         [](const std::string& live, const std::string&) {
             write_bytes(LIVE, rewrite_ferm_config(live + "# one line more\n", "203.0.113.7", "udp",
                                                   "1194"));
             write_bytes(BACKUP, live);
         }},
        {"the backup differs in its line ends only",
         [](const std::string& live, const std::string& rewrite) {
             write_bytes(LIVE, rewrite);
             write_bytes(BACKUP, with_crlf(live));
         }},
    };
    const std::string rewrite = rewrite_ferm_config(live_, "203.0.113.7", "udp", "1194");
    for (bool by_disconnect : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(by_disconnect ? "disconnect, " : "reset, ") + c.what);
            SetUp();
            c.plant(live_, rewrite);
            const std::string live_before = read_bytes(LIVE);
            const std::string backup_before = read_bytes(BACKUP);
            const Ownership ownership_before = ownership_of(LIVE);

            std::string out = restore_by(by_disconnect);

            if (by_disconnect) {
                EXPECT_EQ(out, FERM_SAYS + UNPROVEN_NOT_INSTALLED + NOT_RESTORED);
                EXPECT_EQ(read_if_present(log_), SERVICES_RESTARTED);
            } else {
                EXPECT_EQ(out, UNPROVEN_NOT_RESET);
                EXPECT_EQ(read_if_present(log_), std::nullopt) << "a service was restarted";
            }
            EXPECT_EQ(read_bytes(LIVE), live_before);
            EXPECT_EQ(ownership_of(LIVE), ownership_before);
            EXPECT_EQ(read_bytes(BACKUP), backup_before);
        }
    }
}

}  // namespace
}  // namespace velmo
