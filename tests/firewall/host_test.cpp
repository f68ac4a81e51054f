// The root boundary inside the sandbox: how velmo reads root's exit status,
// the root commands' text and what their preamble does under real bash, how a
// Ctrl+C during a root command takes its course, and root's install of a
// firewall file (install_ferm_conf) run by real sudo and bash, attacked
// through its source.

#include "firewall/host.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "firewall/firewall.h"
#include "firewall/support.h"
#include "platform/digest.h"

namespace velmo {
namespace {

using namespace test;

struct OutcomeCase {
    int status;
    bool ran;
    bool file_refused;
    bool tor_not_started;
    int interrupted_by;
};

// Catches a status that root's shell never gives (sudo's 1 for a refused
// password, 126 or 127, a signal, a bit beyond the four) read as "root ran",
// or a bit read as another.
TEST(RootOutcome, ReadsOnlyWhatRootsShellSays) {
    const OutcomeCase cases[] = {
        {0, false, false, false, 0},
        {1, false, false, false, 0},
        {63, false, false, false, 0},
        {64, true, false, false, 0},
        {65, true, true, false, 0},
        {66, true, false, true, 0},
        {67, true, true, true, 0},
        {68, true, false, false, SIGINT},
        {69, true, true, false, SIGINT},
        {70, true, false, true, SIGINT},
        {71, true, true, true, SIGINT},
        {72, true, false, false, SIGQUIT},
        {73, true, true, false, SIGQUIT},
        {74, true, false, true, SIGQUIT},
        {75, true, true, true, SIGQUIT},
        {76, true, false, false, SIGINT},
        {77, true, true, false, SIGINT},
        {78, true, false, true, SIGINT},
        {79, true, true, true, SIGINT},
        {80, false, false, false, 0},
        {126, false, false, false, 0},
        {127, false, false, false, 0},
        {128 + SIGINT, false, false, false, 0},
        {128 + SIGKILL, false, false, false, 0},
        {-1, false, false, false, 0},
    };
    for (const OutcomeCase& c : cases) {
        SCOPED_TRACE("status " + std::to_string(c.status));
        RootOutcome outcome = root_outcome(c.status);
        EXPECT_EQ(outcome.ran, c.ran);
        EXPECT_EQ(outcome.file_refused, c.file_refused);
        EXPECT_EQ(outcome.tor_not_started, c.tor_not_started);
        EXPECT_EQ(outcome.interrupted_by, c.interrupted_by);
    }
}

// Catches a change to root's preamble or to the install step.
TEST(RootCommand, TextsAreExact) {
    EXPECT_EQ(root_command("/etc/init.d/ferm restart", RootInterrupts::ignored),
              "sudo bash -c 'trap \"\" INT QUIT; s=64; trap \"exit \\$s\" EXIT; trap exit TERM "
              "HUP; /etc/init.d/ferm restart'");
    EXPECT_EQ(root_command("apt update", RootInterrupts::end_the_command),
              "sudo bash -c 's=64; trap \"exit \\$s\" EXIT; trap exit TERM HUP INT QUIT; apt "
              "update'");
    const std::string digest(64, 'a');
    EXPECT_EQ(install_ferm_conf_step("/tmp/ferm.conf.back", digest),
              "install_ferm_conf /tmp/ferm.conf.back " + digest);
    EXPECT_EQ(INSTALL_FERM_CONF_FUNCTION.find('\''), std::string_view::npos)
        << "the function must fit inside the command's single quotes";
}

/// The root command without "sudo ", as bash runs it for root.
std::string as_bash(const std::string& root_command_text) {
    EXPECT_EQ(root_command_text.rfind("sudo ", 0), 0u);
    return root_command_text.substr(5);
}

// Catches an exit status that depends on how the steps ended instead of on
// what they added to it: a root command that ran always says so.
TEST(RootCommand, StatusIsRootRanPlusTheBitsTheStepsAdded) {
    const std::pair<const char*, int> cases[] = {
        {"true", 64},
        {"false", 64},
        {"exit 3", 64},
        {"kill -TERM $$", 64},
        {"kill -HUP $$; sleep 5", 64},
        {"s=$((s | 1)); false", 65},
        {"s=$((s | 2)); s=$((s | 8)); exit 0", 74},
    };
    for (RootInterrupts kind : {RootInterrupts::ignored, RootInterrupts::end_the_command}) {
        for (const auto& [steps, status] : cases) {
            SCOPED_TRACE(steps);
            CommandResult result = run_command(as_bash(root_command(steps, kind)));
            EXPECT_EQ(result.status, status) << result.output;
        }
    }
}

/// Runs `command` (through sh, which execs it) in a process group of its own, as the terminal's
/// foreground group would be, and sends `key` to the whole group once the
/// command has printed its first line; returns what it printed and its exit
/// status (-1 when a signal ended it).
CommandResult run_with_key(const std::string& command, int key) {
    int output[2];
    if (pipe(output) != 0) {
        throw std::runtime_error("pipe");
    }
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        dup2(output[1], STDOUT_FILENO);
        close(output[0]);
        close(output[1]);
        execl("/bin/sh", "sh", "-c", ("exec " + command).c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    setpgid(pid, pid);
    close(output[1]);
    CommandResult result;
    char c;
    bool signalled = false;
    while (read(output[0], &c, 1) == 1) {
        result.output += c;
        if (c == '\n' && !signalled) {
            kill(-pid, key);
            signalled = true;
        }
    }
    close(output[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Catches a restore that Ctrl+C or Ctrl+\ cuts short (the firewall and Tor
// half restarted), or an apt run that the keys cannot end: the terminal's
// keys reach root's shell and the step it runs; either way the status says
// that root ran.
TEST(RootCommand, KeysAreIgnoredOrEndTheCommandAsAsked) {
    const std::string steps = "echo started; sleep 1; echo finished";
    for (int key : {SIGINT, SIGQUIT}) {
        SCOPED_TRACE(strsignal(key));
        CommandResult restore =
            run_with_key(as_bash(root_command(steps, RootInterrupts::ignored)), key);
        EXPECT_EQ(restore.output, "started\nfinished\n");
        EXPECT_EQ(restore.status, 64);
        CommandResult apt =
            run_with_key(as_bash(root_command(steps, RootInterrupts::end_the_command)), key);
        EXPECT_EQ(apt.output, "started\n");
        EXPECT_EQ(apt.status, 64);
    }
}

// Catches a Ctrl+C that velmo acts on while root is still at work (velmo would
// end before root is done), one that is lost although root ran, or one at
// sudo's question that ends velmo: the key (sent here by the command itself)
// takes its course once the command is over, and only when root ran.
TEST(RunRootCommand, KeyTakesItsCourseOnlyAfterRootRan) {
    const std::string done = scratch_dir() + "/root-command-done";
    for (int key : {SIGINT, SIGQUIT}) {
        for (int status : {64, 65, 1, 127}) {
            SCOPED_TRACE(std::string(strsignal(key)) + ", status " + std::to_string(status));
            remove_entry(done);
            std::fflush(nullptr);
            pid_t velmo = fork();
            if (velmo == 0) {
                std::signal(key, SIG_DFL);
                RootOutcome outcome = run_root_command("sh -c 'kill -" + std::to_string(key) +
                                                       " $PPID; sleep 0.2; : >" + done + "; exit " +
                                                       std::to_string(status) + "'");
                _exit(outcome.ran ? 10 : 11);
            }
            int result = 0;
            waitpid(velmo, &result, 0);
            EXPECT_TRUE(entry_present(done)) << "velmo ended before the command";
            if (root_outcome(status).ran) {
                EXPECT_TRUE(WIFSIGNALED(result) && WTERMSIG(result) == key)
                    << "wait status " << result;
            } else {
                EXPECT_TRUE(WIFEXITED(result) && WEXITSTATUS(result) == 11)
                    << "wait status " << result;
            }
        }
    }
}

const std::string SOURCE = "/tmp/velmo-install-source";
const std::string PREVIOUS = "# the configuration in force before\n";
constexpr size_t MEBIBYTE = 1024 * 1024;

/// Root's install of a firewall file, run as velmo's root commands run it: by
/// real sudo and bash, bounded in time. The scratch /etc/ferm holds only
/// ferm.conf, with PREVIOUS; the source is amnesia's, as velmo's files are.
class InstallFermConf : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const auto& entry : std::filesystem::directory_iterator("/etc/ferm")) {
            std::filesystem::remove_all(entry.path());
        }
        set_folder(0, 0755);
        write_bytes(LIVE, PREVIOUS);
        ASSERT_EQ(chmod(LIVE, 0644), 0);
        std::filesystem::remove_all(SOURCE);
        good_ = rewrite_ferm_config(tails_ferm(), "203.0.113.7", "udp", "1194");
        digest_ = sha256_hex(good_);
    }
    void TearDown() override {
        set_folder(0, 0755);
        std::filesystem::remove_all(SOURCE);
    }

    static void set_folder(gid_t group, mode_t mode) {
        ASSERT_EQ(chown("/etc/ferm", 0, group), 0);
        ASSERT_EQ(chmod("/etc/ferm", mode), 0);
    }

    static void write_source(const std::string& path, const std::string& content) {
        write_bytes(path, content);
        uid_t amnesia = uid_of("amnesia");
        ASSERT_EQ(chown(path.c_str(), amnesia, amnesia), 0);
    }

    /// Has root install `source`, checked against `digest`; root's exit status.
    static int install(const std::string& digest, const std::string& source = SOURCE) {
        std::string command = root_command(
            std::string(INSTALL_FERM_CONF_FUNCTION) + "; " + install_ferm_conf_step(source, digest),
            RootInterrupts::ignored);
        CommandResult result = run_command("timeout -k 1 20 " + command);
        EXPECT_NE(result.status, 124) << "root's install did not end";
        EXPECT_EQ(result.output, "") << "root's install wrote to the console";
        return result.status;
    }

    /// Nothing was installed and no copy of root's was left behind.
    static void expect_nothing_installed() {
        const std::string live = read_bytes(LIVE);
        EXPECT_TRUE(live == PREVIOUS) << "installed " << live.size() << " bytes";
        EXPECT_EQ(ownership_of(LIVE), (Ownership{0, 0, 0644}));
        EXPECT_EQ(listing("/etc/ferm"), "ferm.conf\n");
    }

    std::string good_, digest_;
};

// Catches an installed file that is not byte for byte the source, that keeps
// the group of a setgid folder (Debian ships /etc/ferm root:adm 2750) or the
// mode of the file it replaced, a source left behind, or a copy left in
// /etc/ferm.
TEST_F(InstallFermConf, InstallsTheSourcesBytesAsRootsFile) {
    struct Case {
        const char* what;
        gid_t folder_group;
        mode_t folder_mode;
        bool previous_is_amnesias;
    };
    const Case cases[] = {
        {"folder root:root 0755", 0, 0755, false},
        {"folder root:adm 2750, as Debian ships it", gid_of("adm"), 02750, false},
        {"the file it replaces is amnesia's, 0666", 0, 0755, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        set_folder(c.folder_group, c.folder_mode);
        if (c.previous_is_amnesias) {
            ASSERT_EQ(chown(LIVE, uid_of("amnesia"), uid_of("amnesia")), 0);
            ASSERT_EQ(chmod(LIVE, 0666), 0);
        }
        write_source(SOURCE, good_);

        EXPECT_EQ(install(digest_), 64);

        EXPECT_EQ(read_bytes(LIVE), good_);
        EXPECT_EQ(ownership_of(LIVE), (Ownership{0, 0, 0644}));
        EXPECT_FALSE(entry_present(SOURCE));
        EXPECT_EQ(listing("/etc/ferm"), "ferm.conf\n");
        EXPECT_EQ(ownership_of("/etc/ferm"), (Ownership{0, c.folder_group, c.folder_mode}));
    }
}

// Catches root installing anything but a regular file whose bytes have the
// digest (a link would have root read wherever it points, a FIFO would keep
// root waiting for ever), a refusal that leaves root's copy in /etc/ferm, that
// is not reported in the status, or that takes the source away.
TEST_F(InstallFermConf, RefusesWhatIsNotTheFileVelmoWrote) {
    const std::string elsewhere = "/tmp/velmo-install-elsewhere";
    struct Case {
        const char* what;
        std::function<std::string()> plant;  ///< makes the source; the digest to give
        bool source_stays;
    };
    int writer = -1;
    const Case cases[] = {
        {"a file changed after velmo wrote it",
         [&] {
             write_source(SOURCE, with_hook(good_));
             return digest_;
         },
         true},
        {"the digest of other bytes",
         [&] {
             write_source(SOURCE, good_);
             return sha256_hex(good_ + "\n");
         },
         true},
        {"a symbolic link to a file with the right bytes",
         [&] {
             write_source(elsewhere, good_);
             make_symlink(elsewhere, SOURCE);
             return digest_;
         },
         true},
        {"a FIFO without a writer",
         [&] {
             EXPECT_EQ(mkfifo(SOURCE.c_str(), 0666), 0);
             return digest_;
         },
         true},
        {"a FIFO whose writer wrote the right bytes and keeps it open",
         [&] {
             EXPECT_EQ(mkfifo(SOURCE.c_str(), 0666), 0);
             writer = open(SOURCE.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
             EXPECT_EQ(write(writer, good_.data(), good_.size()),
                       static_cast<ssize_t>(good_.size()));
             return digest_;
         },
         true},
        {"a directory",
         [&] {
             EXPECT_EQ(mkdir(SOURCE.c_str(), 0755), 0);
             return digest_;
         },
         true},
        {"nothing", [&] { return digest_; }, false},
    };
    std::filesystem::remove_all(elsewhere);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        std::string digest = c.plant();

        EXPECT_EQ(install(digest), 65);

        expect_nothing_installed();
        EXPECT_EQ(entry_present(SOURCE), c.source_stays);
        if (writer >= 0) {
            close(writer);
            writer = -1;
        }
    }
    EXPECT_EQ(read_bytes(elsewhere), good_);
    std::filesystem::remove_all(elsewhere);
}

// Catches a copy that stops at 4 MiB and is installed although the source
// goes on: root would install a file that is not the one it was given.
TEST_F(InstallFermConf, RefusesASourceOverFourMebibytes) {
    std::string first(4 * MEBIBYTE, '#');
    for (size_t i = 0; i < first.size(); i += 64) {
        first[i] = '\n';
    }
    write_source(SOURCE, first + "\n@hook pre \"touch /tmp/velmo-hooked\";\n");

    EXPECT_EQ(install(sha256_hex(first)), 65);

    expect_nothing_installed();
    EXPECT_TRUE(entry_present(SOURCE));
}

// Catches a source just under the limit refused: 4 MiB is the most root
// copies, and a file of exactly that size is installed whole.
TEST_F(InstallFermConf, InstallsASourceOfExactlyFourMebibytes) {
    std::string content(4 * MEBIBYTE, '#');
    for (size_t i = 63; i < content.size(); i += 64) {
        content[i] = '\n';
    }
    write_source(SOURCE, content);
    EXPECT_EQ(install(sha256_hex(content)), 64);
    EXPECT_TRUE(read_bytes(LIVE) == content);
    EXPECT_EQ(listing("/etc/ferm"), "ferm.conf\n");
}

/// A process of amnesia's that renames files of its own over SOURCE, with
/// `contents` in turn, as fast as it can, until it is killed.
pid_t start_swapper(const std::vector<std::string>& contents) {
    int ready[2];
    if (pipe(ready) != 0) {
        throw std::runtime_error("pipe");
    }
    uid_t amnesia = uid_of("amnesia");
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        if (setgroups(0, nullptr) != 0 || setresgid(amnesia, amnesia, amnesia) != 0 ||
            setresuid(amnesia, amnesia, amnesia) != 0) {
            _exit(120);
        }
        for (unsigned long round = 0;; ++round) {
            const std::string& content = contents[round % contents.size()];
            std::string name = SOURCE + ".swap";
            int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0 ||
                write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
                _exit(121);
            }
            close(fd);
            if (rename(name.c_str(), SOURCE.c_str()) != 0) {
                _exit(122);
            }
            if (round == 0) {
                (void)!write(ready[1], "r", 1);
                close(ready[1]);
            }
        }
    }
    close(ready[1]);
    char c;
    if (read(ready[0], &c, 1) != 1) {
        close(ready[0]);
        throw std::runtime_error("the swapper did not start");
    }
    close(ready[0]);
    return pid;
}

// Catches an install that checks one file and installs another: while root
// installs the source again and again, a process of amnesia's keeps renaming
// its own files over it, the rewrite and a hooked copy of the same length in
// turn. Whatever root installed has the digest's bytes.
TEST_F(InstallFermConf, SourceSwappedAllTheTimeNeverInstallsOtherBytes) {
    pid_t swapper = start_swapper({good_, with_hook(good_)});
    const std::string steps =
        std::string(INSTALL_FERM_CONF_FUNCTION) +
        "; for i in $(seq 300); do if install_ferm_conf " + SOURCE + " " + digest_ +
        "; then r=installed; else r=refused; fi; echo \"$r $(sha256sum </etc/ferm/ferm.conf)\"; "
        "done";
    CommandResult result =
        run_command("timeout -k 1 300 " + root_command(steps, RootInterrupts::ignored));
    kill(swapper, SIGKILL);
    int status = 0;
    waitpid(swapper, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status)) << "the swapper stopped with " << status;

    const std::string previous = sha256_hex(PREVIOUS) + "  -";
    const std::string installed = digest_ + "  -";
    int installs = 0, refusals = 0;
    bool ever_installed = false;
    for (const std::string& line : split_lines(result.output)) {
        if (line == "installed " + installed) {
            ++installs;
            ever_installed = true;
        } else if (line == "refused " + (ever_installed ? installed : previous)) {
            ++refusals;
        } else {
            ADD_FAILURE() << "after " << installs << " installs and " << refusals
                          << " refusals: " << line;
            break;
        }
    }
    EXPECT_EQ(installs + refusals, 300) << result.output;
    EXPECT_EQ(result.status, refusals > 0 ? 65 : 64);
    // Both outcomes came up, so the swaps did reach root's copies.
    EXPECT_GT(installs, 0);
    EXPECT_GT(refusals, 0);
    EXPECT_EQ(listing("/etc/ferm"), "ferm.conf\n");
    EXPECT_EQ(ownership_of(LIVE), (Ownership{0, 0, 0644}));
    EXPECT_EQ(read_bytes(LIVE), good_);
}

}  // namespace
}  // namespace velmo
