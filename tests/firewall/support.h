#pragma once

// Helpers for the firewall and profile tests: files, captured standard output,
// child processes under another user, and the check that a test binary runs
// inside tests/harness/sandbox before it touches a system path.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmo::test {

inline std::string environment_path(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        throw std::runtime_error(std::string(name) + " is not set");
    }
    return value;
}

/// A directory outside /tmp for the tests' own scratch files (the sandbox's).
inline std::string scratch_dir() {
    const char* dir = std::getenv("SANDBOX_DIR");
    return dir != nullptr ? dir : "/mnt";
}

inline std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// Contents of a file, or nothing when no file (or a dangling link) is there.
inline std::optional<std::string> read_if_present(const std::string& path) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    return read_bytes(path);
}

inline void write_bytes(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + path);
    }
}

/// The system's firewall configuration for the tests: the project's
/// Tails-like file, or the real Tails file that the test run names.
inline std::string tails_ferm() {
    return read_bytes(environment_path("VELMO_FERM_CONF"));
}

/// A firewall file that Tails shipped, from VELMO_TAILS_FERM_DIR.
inline std::string real_tails_ferm(const std::string& name) {
    return read_bytes(environment_path("VELMO_TAILS_FERM_DIR") + "/" + name);
}

inline bool is_symlink(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

inline bool entry_present(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

inline void remove_entry(const std::string& path) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        throw std::runtime_error("cannot remove " + path + ": " + std::strerror(errno));
    }
}

inline void make_symlink(const std::string& target, const std::string& path) {
    remove_entry(path);
    if (symlink(target.c_str(), path.c_str()) != 0) {
        throw std::runtime_error("cannot link " + path + ": " + std::strerror(errno));
    }
}

inline uid_t uid_of(const char* user) {
    const passwd* entry = getpwnam(user);
    if (entry == nullptr) {
        throw std::runtime_error(std::string("no user ") + user);
    }
    return entry->pw_uid;
}

/// `text` with every "\n" turned into "\r\n".
inline std::string with_crlf(const std::string& text) {
    std::string result;
    for (char c : text) {
        if (c == '\n') {
            result += '\r';
        }
        result += c;
    }
    return result;
}

/// Owner, group and permission bits (with setuid, setgid and sticky) of what
/// stands at `path`, not following a link.
struct Ownership {
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0;
    bool operator==(const Ownership&) const = default;
};

inline Ownership ownership_of(const std::string& path) {
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) {
        throw std::runtime_error("cannot stat " + path + ": " + std::strerror(errno));
    }
    return {info.st_uid, info.st_gid, info.st_mode & 07777};
}

inline std::ostream& operator<<(std::ostream& out, const Ownership& o) {
    return out << o.uid << ":" << o.gid << " " << std::oct << o.mode << std::dec;
}

/// The names in `dir`, sorted, one a line.
inline std::string listing(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    std::string text;
    for (const std::string& name : names) {
        text += name + "\n";
    }
    return text;
}

/// Where a firewall file with_hook made would leave its trace when ferm loads it.
inline constexpr const char* HOOK_MARKER = "/tmp/velmo-hooked";

/// `config` with its first long enough comment line turned into a ferm hook
/// that has root create HOOK_MARKER when the file is loaded; the length stays
/// the same, so only the content tells the two apart.
inline std::string with_hook(const std::string& config) {
    const std::string hook = std::string("@hook pre \"touch ") + HOOK_MARKER + "\";#";
    size_t start = 0;
    while (start < config.size()) {
        size_t end = config.find('\n', start);
        if (end == std::string::npos) {
            end = config.size();
        }
        if (config[start] == '#' && end - start >= hook.size()) {
            return config.substr(0, start) + hook + std::string(end - start - hook.size(), 'x') +
                   config.substr(end);
        }
        start = end + 1;
    }
    throw std::runtime_error("no comment line long enough for a hook");
}

inline gid_t gid_of(const char* group) {
    const struct group* entry = getgrnam(group);
    if (entry == nullptr) {
        throw std::runtime_error(std::string("no group ") + group);
    }
    return entry->gr_gid;
}

inline std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

/// What `action` wrote to standard output (file descriptor 1, so child
/// processes included). An exception from `action` is passed on after the
/// output has been put back; `output` then holds what was written.
inline std::string capture_stdout(const std::function<void()>& action,
                                  std::string* output = nullptr) {
    std::fflush(stdout);
    int sink = memfd_create("captured-stdout", MFD_CLOEXEC);
    int saved = dup(STDOUT_FILENO);
    if (sink < 0 || saved < 0 || dup2(sink, STDOUT_FILENO) < 0) {
        throw std::runtime_error(std::string("capture stdout: ") + std::strerror(errno));
    }
    auto collect = [&] {
        std::fflush(stdout);
        dup2(saved, STDOUT_FILENO);
        close(saved);
        std::string text;
        char buffer[4096];
        ssize_t got;
        lseek(sink, 0, SEEK_SET);
        while ((got = read(sink, buffer, sizeof buffer)) > 0) {
            text.append(buffer, static_cast<size_t>(got));
        }
        close(sink);
        return text;
    };
    try {
        action();
    } catch (...) {
        std::string text = collect();
        if (output != nullptr) {
            *output = text;
        }
        throw;
    }
    return collect();
}

/// Runs `body` in a forked child under `uid` (and its primary group); the
/// result is the child's exit status, or -1 when it did not exit normally.
inline int run_as(uid_t uid, const std::function<int()>& body) {
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }
    if (pid == 0) {
        const passwd* entry = getpwuid(uid);
        gid_t gid = entry != nullptr ? entry->pw_gid : static_cast<gid_t>(uid);
        if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
            setresuid(uid, uid, uid) != 0) {
            _exit(120);
        }
        int status = 121;
        try {
            status = body();
        } catch (...) {
            status = 122;
        }
        std::fflush(nullptr);
        _exit(status);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            throw std::runtime_error(std::string("waitpid: ") + std::strerror(errno));
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/// Output and exit status of a shell command line.
struct CommandResult {
    std::string output;
    int status = -1;
};

inline CommandResult run_command(const std::string& command) {
    std::fflush(nullptr);
    CommandResult result;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        throw std::runtime_error("popen " + command);
    }
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        result.output.append(buffer, got);
    }
    int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

/// Ends the test binary unless it runs inside tests/harness/sandbox: a private
/// network namespace with only a loopback device, a read-only root file
/// system, and its own mounts on /tmp and /etc/ferm. Nothing of the host may
/// be touched by tests that move firewall files or load rules.
inline void require_sandbox() {
    auto fail = [](const std::string& why) {
        std::fprintf(stderr, "refusing to run outside tests/harness/sandbox: %s\n", why.c_str());
        std::fflush(stderr);
        std::_Exit(2);
    };
    std::ifstream devices("/proc/self/net/dev");
    std::string line;
    int lines = 0;
    while (std::getline(devices, line)) {
        if (++lines > 2 && line.find("lo:") == std::string::npos) {
            fail("the network namespace has a device other than lo: " + line);
        }
    }
    if (lines < 3) {
        fail("cannot list the network devices");
    }
    struct statvfs root;
    if (statvfs("/", &root) != 0 || (root.f_flag & ST_RDONLY) == 0) {
        fail("the root file system is writable");
    }
    struct stat etc, ferm, slash, tmp;
    if (stat("/etc", &etc) != 0 || stat("/etc/ferm", &ferm) != 0 || etc.st_dev == ferm.st_dev) {
        fail("/etc/ferm is not a mount of its own");
    }
    if (stat("/", &slash) != 0 || stat("/tmp", &tmp) != 0 || slash.st_dev == tmp.st_dev) {
        fail("/tmp is not a mount of its own");
    }
}

inline constexpr const char* LIVE = "/etc/ferm/ferm.conf";
inline constexpr const char* BACKUP = "/tmp/ferm.conf.back";
inline constexpr const char* REWRITE = "/tmp/ferm.conf";
inline constexpr const char* PROFILE = "/tmp/config.ovpn";

/// Puts the client's files into their state before a first Connect, with
/// `live` as the system's firewall configuration. Only inside the sandbox.
inline void reset_client_files(const std::string& live) {
    for (const char* path : {BACKUP, REWRITE, PROFILE}) {
        remove_entry(path);
    }
    remove_entry(LIVE);
    write_bytes(LIVE, live);
    chmod(LIVE, 0644);
}

/// Registers the sandbox check so that it runs before any test.
class SandboxCheck : public ::testing::Environment {
  public:
    void SetUp() override { require_sandbox(); }
};

}  // namespace velmo::test
