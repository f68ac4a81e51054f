#pragma once

// Helpers for tests that start child processes and watch the console.

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace velmo::support {

/// Whole content of `path`, or "" when it cannot be read.
inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

inline void spill(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

/// True when anything, a dangling symbolic link included, stands at `path`.
inline bool entry_exists_at(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

/// Polls `done` until it holds or `limit` has passed; a safety net against a
/// hang, not a measure of speed.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::seconds limit = std::chrono::seconds(120)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

/// A fresh scratch directory below /tmp (inside the sandbox).
inline std::string scratch_directory() {
    std::string pattern = "/tmp/velmo-test-XXXXXX";
    if (!mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        std::abort();
    }
    return pattern;
}

struct ProcessInfo {
    int pid;
    int parent;
    char state;
};

/// The processes that /proc lists, with parent and state.
inline std::vector<ProcessInfo> processes() {
    std::vector<ProcessInfo> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::string stat = slurp("/proc/" + name + "/stat");
        size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 4 > stat.size()) {
            continue;
        }
        std::istringstream rest(stat.substr(close + 2));
        ProcessInfo info{std::stoi(name), 0, '?'};
        rest >> info.state >> info.parent;
        found.push_back(info);
    }
    return found;
}

/// Children of this process, zombies included.
inline std::vector<ProcessInfo> own_children() {
    std::vector<ProcessInfo> children;
    for (const ProcessInfo& info : processes()) {
        if (info.parent == getpid()) {
            children.push_back(info);
        }
    }
    return children;
}

/// State letter of `pid` from /proc ('\0' when it is gone).
inline char process_state(int pid) {
    for (const ProcessInfo& info : processes()) {
        if (info.pid == pid) {
            return info.state;
        }
    }
    return '\0';
}

/// Sends standard output (descriptor 1 and stdout), or the descriptor
/// `console` (standard error, say), into a file while alive.
class ConsoleCapture {
  public:
    explicit ConsoleCapture(int console = STDOUT_FILENO) : console_(console) {
        std::fflush(nullptr);
        char name[] = "/tmp/velmo-console-XXXXXX";
        int fd = mkstemp(name);
        path_ = name;
        saved_ = dup(console_);
        dup2(fd, console_);
        close(fd);
    }
    /// What has reached the console so far; stdout is not flushed for it.
    std::string text() const { return slurp(path_); }
    /// Restores standard output and returns everything written.
    std::string finish() {
        std::fflush(stdout);
        std::string written = text();
        restore();
        return written;
    }
    ~ConsoleCapture() { restore(); }
    ConsoleCapture(const ConsoleCapture&) = delete;
    ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  private:
    void restore() {
        if (saved_ >= 0) {
            std::fflush(nullptr);
            dup2(saved_, console_);
            close(saved_);
            saved_ = -1;
            unlink(path_.c_str());
        }
    }
    int console_;
    std::string path_;
    int saved_ = -1;
};

inline std::string killed_by(int signal) {
    const char* name = sigabbrev_np(signal);
    return name ? std::string("killed by SIG") + name
                : "killed by signal " + std::to_string(signal);
}

inline std::string exited(int code) {
    return "exited " + std::to_string(code);
}

/// How a child process ended, as a sentence: "exited 0", "killed by SIGINT".
inline std::string ending_of(int wait_status) {
    if (WIFEXITED(wait_status)) {
        return exited(WEXITSTATUS(wait_status));
    }
    if (WIFSIGNALED(wait_status)) {
        return killed_by(WTERMSIG(wait_status));
    }
    return "still running";
}

/// Writes `line` and a line end to a child's report.
inline void tell(int report, const std::string& line) {
    std::string text = line + "\n";
    for (size_t done = 0; done < text.size();) {
        ssize_t wrote = write(report, text.data() + done, text.size() - done);
        if (wrote <= 0) {
            return;
        }
        done += static_cast<size_t>(wrote);
    }
}

/// A child process's report and how it ended.
struct ChildRun {
    std::string ending;
    std::string report;
};

/// Runs `body` in a forked child (without core dumps, ended by SIGALRM after
/// `seconds`), which may tell() its findings on `report`; returns them once
/// the child has ended. The report pipe is close-on-exec.
inline ChildRun in_child(const std::function<void(int report)>& body, unsigned seconds = 20) {
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        return {"no pipe", ""};
    }
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(report[0]);
        rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        alarm(seconds);
        body(report[1]);
        _exit(0);
    }
    close(report[1]);
    ChildRun run;
    char buffer[4096];
    while (true) {
        ssize_t got = read(report[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        run.report.append(buffer, static_cast<size_t>(got));
    }
    close(report[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.ending = ending_of(status);
    return run;
}

/// Whether two signal sets hold the same signals.
inline bool same_signals(const sigset_t& a, const sigset_t& b) {
    for (int signal = 1; signal <= SIGRTMAX; ++signal) {
        if (sigismember(&a, signal) != sigismember(&b, signal)) {
            return false;
        }
    }
    return true;
}

/// What descriptor `fd` of process `pid` ("self" for this one) refers to,
/// "pipe:[123]" for a pipe, or "" when it is not open.
inline std::string descriptor_target(const std::string& pid, int fd) {
    char target[256] = {};
    ssize_t got =
        readlink(("/proc/" + pid + "/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    return got > 0 ? std::string(target, static_cast<size_t>(got)) : "";
}

/// What every open descriptor of `pid` refers to.
inline std::vector<std::string> descriptor_targets(const std::string& pid) {
    std::vector<std::string> targets;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + pid + "/fd", ignored)) {
        targets.push_back(descriptor_target(pid, std::stoi(entry.path().filename())));
    }
    return targets;
}

}  // namespace velmo::support
