/*
 * Support code for the sandboxed API tests, in four groups. A global test environment refuses to
 * run outside the sandbox and hides the service's name from this process, using a mount namespace
 * of its own. run_captured swaps standard input and output for files under SANDBOX_DIR and turns
 * any std::exception into an Outcome. service_log, proxy_connections, tree and empty_directory
 * read the sandbox's logs and /tmp, skipping whatever kept_from_host reports. in_child forks a
 * child and pipes its result back; in_private_network and as_amnesia build on it, and spawn, stop
 * and wait_for_port manage the helper processes.
 */
#include "api/service_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "harness/kept_tmp.h"
#include "platform/errors.h"
#include "session/settings.h"

namespace velmo::test {

namespace fs = std::filesystem;

namespace {

// Reads errno, so it must be called straight after the failing call, before anything else can
// overwrite errno.
[[noreturn]] void fail_setup(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

/// Gives this test program an /etc/hosts without the service's name.
class HiddenServiceName : public ::testing::Environment {
  public:
    // Aborts instead of throwing, so no test runs at all unless SANDBOX_DIR is set and / is
    // mounted read-only.
    void SetUp() override {
        // These tests empty /tmp and rely on the sandbox's service: never run
        // them on a host, where / is writable and /tmp is shared.
        struct statvfs root;
        if (std::getenv("SANDBOX_DIR") == nullptr || statvfs("/", &root) != 0 ||
            !(root.f_flag & ST_RDONLY)) {
            std::fprintf(stderr, "run these tests inside tests/harness/sandbox --service\n");
            std::abort();
        }
        std::string hosts = read_text("/etc/hosts");
        std::string kept;
        std::istringstream lines(hosts);
        // Drops every line that mentions "velmo.test" anywhere, so api.velmo.test and any other
        // name under that domain disappear together.
        for (std::string line; std::getline(lines, line);) {
            if (line.find("velmo.test") == std::string::npos) {
                kept += line + "\n";
            }
        }
        // Written under SANDBOX_DIR, because the tests empty /tmp and a bind-mount source there
        // would be removed.
        std::string copy = sandbox_dir() + "/hosts-without-service";
        write_text(copy, kept);
        // The order matters: unshare first, then make every mount private, and only then bind.
        // Without the private step, the bind could propagate back to the sandbox, where microsocks
        // must still resolve the service.
        if (unshare(CLONE_NEWNS) != 0) {
            fail_setup("unshare a mount namespace");
        }
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            fail_setup("make mounts private");
        }
        if (mount(copy.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
            fail_setup("bind-mount /etc/hosts");
        }
    }
};

// Registered during static initialisation, so SetUp runs before any test. GoogleTest takes
// ownership of the object.
[[maybe_unused]] ::testing::Environment* const hidden_service_name =
    ::testing::AddGlobalTestEnvironment(new HiddenServiceName);

// Fills `kind` as a side result: Failure::kind() for the program's own failures, "JsonError" for
// JSON library exceptions, and "std::exception" for anything else.
std::string describe(const std::exception& failure, std::string& kind) {
    if (const auto* known = dynamic_cast<const Failure*>(&failure)) {
        kind = known->kind();
    } else if (dynamic_cast<const Json::exception*>(&failure)) {
        kind = "JsonError";
    } else {
        kind = "std::exception";
    }
    return failure.what();
}

}  // namespace

std::string sandbox_dir() {
    const char* dir = std::getenv("SANDBOX_DIR");
    if (!dir) {
        throw std::runtime_error("SANDBOX_DIR is not set: run inside tests/harness/sandbox");
    }
    return dir;
}

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void write_text(const std::string& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

// Standard input is not restored afterwards. It keeps reading the input file until the next
// run_captured reopens it.
Outcome run_captured(const std::function<void()>& call, const std::string& input) {
    std::string in_path = sandbox_dir() + "/stdin";
    std::string out_path = sandbox_dir() + "/stdout";
    write_text(in_path, input);
    if (!std::freopen(in_path.c_str(), "r", stdin)) {
        fail_setup("reopen standard input");
    }
    // Flushing before the dup keeps output printed earlier out of the capture file.
    std::fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    int capture = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (saved < 0 || capture < 0 || dup2(capture, STDOUT_FILENO) < 0) {
        fail_setup("capture standard output");
    }
    // dup2 has made a second descriptor, so closing `capture` leaves standard output pointing at
    // the file.
    close(capture);
    Outcome outcome;
    try {
        call();
    } catch (const std::exception& failure) {
        outcome.what = describe(failure, outcome.kind);
    }
    // This second flush pushes what the call printed through stdio into the file before stdout is
    // restored and the file is read.
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    outcome.output = read_text(out_path);
    return outcome;
}

// Each line must be a complete JSON object, because a malformed line makes Json::parse throw.
std::vector<Json> service_log() {
    std::vector<Json> requests;
    std::istringstream lines(read_text(sandbox_dir() + "/service.log"));
    for (std::string line; std::getline(lines, line);) {
        requests.push_back(Json::parse(line));
    }
    return requests;
}

std::size_t proxy_connections(std::string_view target) {
    std::string needle = "connected to " + std::string(target);
    std::istringstream lines(read_text(sandbox_dir() + "/socks.out"));
    std::size_t count = 0;
    for (std::string line; std::getline(lines, line);) {
        // The match is on the end of the line. For the target "api.velmo.test:443", a line ending
        // in "api.velmo.test:4430" is not counted.
        if (line.size() >= needle.size() &&
            line.compare(line.size() - needle.size(), needle.size(), needle) == 0) {
            ++count;
        }
    }
    return count;
}

Tree tree(const std::string& root) {
    Tree found;
    // The recursive iterator does not follow directory symlinks by default, so linked directories
    // appear once, as links.
    for (auto it = fs::recursive_directory_iterator(root); it != fs::end(it); ++it) {
        const fs::directory_entry& entry = *it;
        if (kept_from_host(entry.path().string())) {
            // Skips the kept entry and also stops the iterator from descending into it.
            it.disable_recursion_pending();
            continue;
        }
        std::string name = entry.path().lexically_relative(root).string();
        // is_symlink is tested before is_directory because is_directory follows the link.
        if (entry.is_symlink()) {
            found[name] = "link:" + fs::read_symlink(entry.path()).string();
        } else if (entry.is_directory()) {
            found[name] = "dir";
        } else {
            found[name] = "file:" + read_text(entry.path().string());
        }
    }
    return found;
}

// Only direct children are visited. remove_all deletes each one with its contents, and kept
// entries stay.
void empty_directory(const std::string& directory) {
    for (const auto& entry : fs::directory_iterator(directory)) {
        if (kept_from_host(entry.path().string())) {
            continue;
        }
        fs::remove_all(entry.path());
    }
}

namespace {

/// Runs `call` in a forked child after `prepare`, and hands back its result.
std::string in_child(const std::function<void()>& prepare,
                     const std::function<std::string()>& call) {
    int channel[2];
    if (pipe2(channel, O_CLOEXEC) != 0) {
        fail_setup("pipe");
    }
    // Flushing before fork stops buffered output from being written twice, once by each process.
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        fail_setup("fork");
    }
    if (pid == 0) {
        close(channel[0]);
        std::string result;
        try {
            prepare();
            result = call();
        } catch (const std::exception& failure) {
            std::string kind;
            std::string what = describe(failure, kind);
            result = kind + ": " + what;
        }
        // The loop handles partial writes to the pipe and gives up on an error.
        std::string_view rest = result;
        while (!rest.empty()) {
            ssize_t written = write(channel[1], rest.data(), rest.size());
            if (written <= 0) {
                break;
            }
            rest.remove_prefix(static_cast<size_t>(written));
        }
        // _exit skips atexit handlers, static destructors and the flushing of stdio buffers
        // inherited from the test program.
        _exit(0);
    }
    // The parent closes its write end, so read returns 0 once the child has exited.
    close(channel[1]);
    std::string result;
    char buffer[4096];
    ssize_t got;
    while ((got = read(channel[0], buffer, sizeof buffer)) > 0) {
        result.append(buffer, static_cast<size_t>(got));
    }
    close(channel[0]);
    int status = 0;
    // The exit status is not inspected. A child that dies before writing yields an empty string.
    waitpid(pid, &status, 0);
    return result;
}

}  // namespace

std::string in_private_network(const std::function<std::string()>& call) {
    return in_child(
        [] {
            // A new network namespace has only a loopback interface, and it starts down, which is
            // why `ip link set lo up` follows.
            if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
                fail_setup("unshare");
            }
            if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
                fail_setup("make mounts private");
            }
            if (std::system("ip link set lo up") != 0) {
                throw std::runtime_error("ip link set lo up failed");
            }
        },
        call);
}

std::string as_amnesia(const std::function<std::string()>& call) {
    return in_child(
        [] {
            // setgroups and setgid must come before setuid, because after dropping to uid 1000 the
            // process is no longer allowed to change its groups.
            if (setgroups(0, nullptr) != 0 || setgid(1000) != 0 || setuid(1000) != 0) {
                fail_setup("become amnesia");
            }
        },
        call);
}

int spawn(const std::vector<std::string>& argv, const std::string& log_file) {
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) {
        fail_setup("fork");
    }
    if (pid == 0) {
        int log = open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (log >= 0) {
            dup2(log, STDOUT_FILENO);
            dup2(log, STDERR_FILENO);
        }
        // The pointers in `args` point into `argv`, which outlives execvp. Exit code 127 marks a
        // program that could not be executed.
        execvp(args[0], args.data());
        _exit(127);
    }
    return pid;
}

void stop(int pid) {
    // waitpid reaps the process, so no zombie remains after the test.
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
}

bool wait_for_port(int port) {
    // Makes 200 attempts 50 ms apart, about ten seconds plus the time the connects take.
    for (int attempt = 0; attempt < 200; ++attempt) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool open = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        close(fd);
        if (open) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

void expect_no_secret(const std::string& text, const std::string& password) {
    EXPECT_EQ(text.find(API_KEY), std::string::npos) << text;
    EXPECT_EQ(text.find("/query/"), std::string::npos) << text;
    EXPECT_EQ(text.find("://"), std::string::npos) << text;
    // An empty password is skipped because find("") would match at position 0.
    if (!password.empty()) {
        EXPECT_EQ(text.find(password), std::string::npos) << text;
        EXPECT_EQ(text.find(percent_encode(password)), std::string::npos) << text;
    }
}

std::string request_url(std::string_view query) {
    // Mirrors how send_to_api builds its URL: API_BASE_URL, the API key, then "/query/" and the
    // query.
    return std::string(API_BASE_URL) + std::string(API_KEY) + "/query/" + std::string(query);
}

}  // namespace velmo::test
