// The start of a session with the HTTP client's SOCKS support missing, through
// run_session. Runs inside the sandbox: sudo and APT are recording stand-ins
// first on PATH (sudo runs root's shell itself, as the test's own user), and
// standard input, output and error are files and a pipe, so that stdio buffers
// fully and an unflushed message would show up out of order.

#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "harness/messages.h"
#include "session/session_internal.h"
#include "session/settings.h"

namespace velmo {
namespace {

namespace says = test::says;

const std::string FAKE_BIN = "/tmp/velmo-socks-test-bin";
const std::string SUDO_LOG = "/tmp/velmo-socks-test-sudo.log";
const std::string INPUT_FILE = "/tmp/velmo-socks-test-input";
const std::string ERROR_FILE = "/tmp/velmo-socks-test-stderr";

const std::string NOTICES =
    "[-] SOCKS support is missing.\n"
    "[+] SOCKS support for the HTTP client will now be installed.\n"
    "[+] Updating APT cache, please wait.\n";
const std::string MENU =
    "\nWhat do you want to do?\n"
    "1. Connect.\n"
    "3. Reset firewall settings.\n"
    "4. Quit.\n"
    "\n>> ";

bool in_sandbox() {
    if (std::getenv("SANDBOX_DIR") == nullptr) {
        return false;
    }
    std::ifstream cmdline("/proc/1/cmdline");
    std::string text((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    return text.find("harness/sandbox") != std::string::npos;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc);
    out << text;
    if (!out) {
        throw std::runtime_error("write " + path);
    }
}

/// A sudo that logs its arguments one per line and reads one line of the
/// shared standard input, as its password question would: for "wrong" it
/// says on standard error that it took no password and exits with 1, as sudo
/// does when it runs nothing; otherwise it runs its arguments (root's shell)
/// with its own note on standard error. Root's apt-get is a stand-in too: it
/// logs its arguments, says `update_says` for "update" and for "install"
/// `install_says`, and ends the install with `install_status`.
void install_recording_sudo(const std::string& update_says, const std::string& install_says,
                            int install_status) {
    mkdir(FAKE_BIN.c_str(), 0755);
    write_file(FAKE_BIN + "/sudo",
               "#!/bin/sh\n"
               "printf '%s\\n' \"$@\" >> " +
                   SUDO_LOG +
                   "\n"
                   "IFS= read -r answer\n"
                   "printf 'stdin: %s\\n' \"$answer\" >> " +
                   SUDO_LOG +
                   "\n"
                   "if [ \"$answer\" = wrong ]; then\n"
                   "    echo 'sudo: 1 incorrect password attempt' >&2\n"
                   "    exit 1\n"
                   "fi\n"
                   "echo 'sudo on stderr' >&2\n"
                   "exec \"$@\"\n");
    chmod((FAKE_BIN + "/sudo").c_str(), 0755);
    write_file(FAKE_BIN + "/apt-get",
               "#!/bin/sh\n"
               "echo \"apt-get $*\" >> " +
                   SUDO_LOG +
                   "\n"
                   "case \"$1\" in\n"
                   "    update) printf '%s' '" +
                   update_says +
                   "' ;;\n"
                   "    install) printf '%s' '" +
                   install_says + "'; exit " + std::to_string(install_status) +
                   " ;;\n"
                   "esac\n");
    chmod((FAKE_BIN + "/apt-get").c_str(), 0755);
    write_file(SUDO_LOG, "");
    setenv("PATH", (FAKE_BIN + ":/usr/bin:/bin").c_str(), 1);
}

/// Standard input from `input`, standard output into a pipe and standard error
/// into a file, until finish() puts the test's own back.
class Console {
  public:
    explicit Console(const std::string& input) {
        write_file(INPUT_FILE, input);
        std::fflush(nullptr);
        saved_in_ = dup(STDIN_FILENO);
        saved_out_ = dup(STDOUT_FILENO);
        saved_err_ = dup(STDERR_FILENO);
        int in = open(INPUT_FILE.c_str(), O_RDONLY);
        int err = open(ERROR_FILE.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int fds[2];
        if (saved_in_ < 0 || saved_out_ < 0 || saved_err_ < 0 || in < 0 || err < 0 ||
            pipe(fds) != 0) {
            throw std::runtime_error(std::string("redirect the console: ") + std::strerror(errno));
        }
        dup2(in, STDIN_FILENO);
        dup2(fds[1], STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        close(in);
        close(err);
        close(fds[1]);
        output_ = fds[0];
        __fpurge(stdin);
        clearerr(stdin);
    }

    /// Everything written to standard output, once the console is back.
    std::string finish() {
        std::fflush(nullptr);
        dup2(saved_in_, STDIN_FILENO);
        dup2(saved_out_, STDOUT_FILENO);
        dup2(saved_err_, STDERR_FILENO);
        close(saved_in_);
        close(saved_out_);
        close(saved_err_);
        __fpurge(stdin);
        clearerr(stdin);
        std::string text;
        char buffer[4096];
        ssize_t got;
        while ((got = read(output_, buffer, sizeof buffer)) > 0) {
            text.append(buffer, static_cast<size_t>(got));
        }
        close(output_);
        return text;
    }

  private:
    int saved_in_ = -1;
    int saved_out_ = -1;
    int saved_err_ = -1;
    int output_ = -1;
};

bool socks_missing() {
    return false;
}
bool socks_present() {
    return true;
}

/// sudo's arguments: root's shell, which Ctrl+C may end, and APT's two steps.
const std::string INSTALL_ARGS =
    "bash\n-c\ns=64; trap \"exit \\$s\" EXIT; trap exit TERM HUP INT QUIT; "
    "apt-get update && apt-get install -y libcurl4\n";
const std::string UPDATE_SAYS = "Reading package lists... Done\n";

class SessionStart : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(in_sandbox()) << "runs only inside tests/harness/sandbox"; }
};

// Catches notices after the installer's output (no flush), a changed install command, an
// installer cut off from the console, or anything between the installer and the banner.
TEST_F(SessionStart, MissingSocksRunsTheInstallerSharingTheConsoleBeforeTheBanner) {
    install_recording_sudo(UPDATE_SAYS, "Setting up libcurl4 ...\n", 0);
    Console console("sudo password\n4\n");
    run_session(false, socks_missing);
    std::string output = console.finish();
    EXPECT_EQ(output, NOTICES + UPDATE_SAYS + "Setting up libcurl4 ...\n" + std::string(BANNER) +
                          "\n" + MENU);
    EXPECT_EQ(read_file(SUDO_LOG), INSTALL_ARGS +
                                       "stdin: sudo password\n"
                                       "apt-get update\n"
                                       "apt-get install -y libcurl4\n");
    EXPECT_EQ(read_file(ERROR_FILE), "sudo on stderr\n");
}

// Catches a session that stops, retries or tests again when the install fails, or that
// takes APT's failure, after which root's shell still says that it ran, for a refused
// password.
TEST_F(SessionStart, FailedInstallStillShowsTheBanner) {
    install_recording_sudo(UPDATE_SAYS, "E: Unable to locate package libcurl4\n", 100);
    Console console("\n4\n");
    run_session(false, socks_missing);
    std::string output = console.finish();
    EXPECT_EQ(output, NOTICES + UPDATE_SAYS + "E: Unable to locate package libcurl4\n" +
                          std::string(BANNER) + "\n" + MENU);
    EXPECT_EQ(read_file(SUDO_LOG), INSTALL_ARGS +
                                       "stdin: \n"
                                       "apt-get update\n"
                                       "apt-get install -y libcurl4\n");
}

// Catches a password that sudo did not accept passed over in silence, or a session that
// ends or asks again because of it.
TEST_F(SessionStart, RefusedPasswordSaysNothingWasDoneAndShowsTheBanner) {
    install_recording_sudo(UPDATE_SAYS, "", 0);
    Console console("wrong\n4\n");
    run_session(false, socks_missing);
    std::string output = console.finish();
    EXPECT_EQ(output, NOTICES + says::NOT_DONE + std::string(BANNER) + "\n" + MENU);
    EXPECT_EQ(read_file(SUDO_LOG), INSTALL_ARGS + "stdin: wrong\n");
    EXPECT_EQ(read_file(ERROR_FILE), "sudo: 1 incorrect password attempt\n");
}

// Catches output or an install command before the banner when SOCKS support is present.
TEST_F(SessionStart, PresentSocksPrintsNothingBeforeTheBanner) {
    install_recording_sudo("", "", 0);
    Console console("4\n");
    run_session(false, socks_present);
    EXPECT_EQ(console.finish(), std::string(BANNER) + "\n" + MENU);

    Console debug_console("4\n");
    run_session(true, socks_present);
    EXPECT_EQ(debug_console.finish(), "\nDEBUG\n" + std::string(BANNER) + "\n" + MENU);
    EXPECT_EQ(read_file(SUDO_LOG), "");
}

// Catches the notices printed after the debug line or the debug line after them.
TEST_F(SessionStart, DebugLineComesBeforeTheNotices) {
    install_recording_sudo("", "", 0);
    Console console("\n4\n");
    run_session(true, socks_missing);
    EXPECT_EQ(console.finish(), "\nDEBUG\n" + NOTICES + std::string(BANNER) + "\n" + MENU);
}

// Catches a check that reports the linked libcurl's SOCKS support missing, which would run
// APT at every start.
TEST(SocksCheck, LinkedHttpClientCanUseASocks5hProxy) {
    EXPECT_TRUE(socks_support_present());
}

}  // namespace
}  // namespace velmo
