#pragma once

// Helpers for tests that start child processes and watch the console.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

/// Sends standard output (descriptor 1 and stdout) into a file while alive.
class ConsoleCapture {
  public:
    ConsoleCapture() {
        std::fflush(stdout);
        char name[] = "/tmp/velmo-console-XXXXXX";
        int fd = mkstemp(name);
        path_ = name;
        saved_ = dup(STDOUT_FILENO);
        dup2(fd, STDOUT_FILENO);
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
            std::fflush(stdout);
            dup2(saved_, STDOUT_FILENO);
            close(saved_);
            saved_ = -1;
            unlink(path_.c_str());
        }
    }
    std::string path_;
    int saved_ = -1;
};

}  // namespace velmo::support
