#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>

#include "platform/console.h"
#include "platform/errors.h"

extern char** environ;

namespace velmo {

namespace {

constexpr const char* SHELL = "/bin/sh";

int status_of(int wait_status) {
    if (WIFEXITED(wait_status)) {
        return WEXITSTATUS(wait_status);
    }
    if (WIFSIGNALED(wait_status)) {
        return 128 + WTERMSIG(wait_status);
    }
    return -1;
}

/// The arguments of /bin/sh -c `command`, ready before any child exists (a
/// forked child must not allocate). What the client wrote so far is flushed
/// first, so that the child's output follows it.
class ShellArguments {
  public:
    explicit ShellArguments(const std::string& command) : command_(command) {
        flush_console();
        std::fflush(nullptr);
    }
    char* const* argv() { return arguments_.data(); }

  private:
    std::string name_ = "sh";
    std::string flag_ = "-c";
    std::string command_;
    std::array<char*, 4> arguments_ = {name_.data(), flag_.data(), command_.data(), nullptr};
};

/// Starts /bin/sh -c `command`; `actions` may redirect descriptors.
pid_t spawn_shell(const std::string& command, const posix_spawn_file_actions_t* actions) {
    ShellArguments arguments(command);
    pid_t pid = -1;
    int err = posix_spawn(&pid, SHELL, actions, nullptr, arguments.argv(), environ);
    if (err != 0) {
        throw SystemError("start /bin/sh", err);
    }
    return pid;
}

void close_quietly(int fd) {
    if (fd >= 0) {
        close(fd);
    }
}

/// The child's process group while it has the terminal, or 0.
volatile sig_atomic_t terminal_group = 0;
struct sigaction saved_child_action;
/// The terminal's settings when the client handed it to a child's group.
termios handed_over_settings;
bool handed_over_settings_known = false;

/// SIGCHLD while a child's group has the terminal. The terminal's stop key
/// (Ctrl+Z) stops that group only, since the client's is in the background:
/// the client then stops too, so that the user's shell sees its job stopped
/// and takes the terminal back. Once continued, the client gives the terminal
/// to the group again if the shell gave it to the client (fg), and continues
/// the group. Where nobody can continue a stopped client (no shell with job
/// control), the stop does not happen and the group goes on at once.
void follow_stop(int) {
    int saved_errno = errno;
    pid_t group = terminal_group;
    siginfo_t info{};
    // Without WEXITED this takes only a stop's report, never an exit status.
    if (group > 0 && waitid(P_PID, static_cast<id_t>(group), &info, WSTOPPED | WNOHANG) == 0 &&
        info.si_pid == group) {
        raise(SIGTSTP);
        if (tcgetpgrp(STDIN_FILENO) == getpgrp()) {
            tcsetpgrp(STDIN_FILENO, group);
        }
        kill(-group, SIGCONT);
    }
    errno = saved_errno;
}

/// Starts /bin/sh -c `command` in a process group of its own with `output`
/// as its standard output (and standard error unless `errors_to_console`) and
/// `input` (unless -1) as its standard input; that group becomes the
/// terminal's foreground when `terminal` is not -1. Forks rather than spawns,
/// because the child itself must take the terminal before it runs anything
/// that may read from it; between fork and exec it makes only
/// async-signal-safe calls, as a fork of a process with threads must.
pid_t spawn_shell_in_own_group(const std::string& command, int output, int input,
                               bool errors_to_console, int terminal) {
    ShellArguments arguments(command);
    sigset_t all;
    sigset_t saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    if (terminal >= 0) {
        handed_over_settings_known = tcgetattr(terminal, &handed_over_settings) == 0;
        struct sigaction follow {};
        follow.sa_handler = follow_stop;
        follow.sa_flags = SA_RESTART;
        sigemptyset(&follow.sa_mask);
        sigaction(SIGCHLD, &follow, &saved_child_action);
    }
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        if (terminal >= 0) {
            // From a background group: SIGTTOU, blocked here, would stop it.
            tcsetpgrp(terminal, getpid());
        }
        dup2(output, STDOUT_FILENO);
        if (!errors_to_console) {
            dup2(output, STDERR_FILENO);
        }
        if (input >= 0) {
            dup2(input, STDIN_FILENO);
        }
        sigprocmask(SIG_SETMASK, &saved, nullptr);
        execve(SHELL, arguments.argv(), environ);
        _exit(127);
    }
    int err = errno;
    if (pid > 0) {
        // Also from this side, so that the group exists whichever runs first.
        setpgid(pid, pid);
        if (terminal >= 0) {
            // Before SIGCHLD is let through, so that no early stop goes unseen.
            terminal_group = pid;
        }
    } else if (terminal >= 0) {
        sigaction(SIGCHLD, &saved_child_action, nullptr);
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (pid < 0) {
        throw SystemError("start /bin/sh", err);
    }
    return pid;
}

/// The terminal on standard input when the client's process group is its
/// foreground, or -1.
int foreground_terminal() {
    if (isatty(STDIN_FILENO) && tcgetpgrp(STDIN_FILENO) == getpgrp()) {
        return STDIN_FILENO;
    }
    return -1;
}

}  // namespace

int run_shell_command(const std::string& command) {
    return wait_for_child(spawn_shell(command, nullptr));
}

PipedChild start_piped_shell_command(const std::string& command, PipedOptions options) {
    int output[2];
    if (pipe2(output, O_CLOEXEC) != 0) {
        throw SystemError("create pipe", errno);
    }
    int input[2] = {-1, -1};
    if (options.input_pipe && pipe2(input, O_CLOEXEC) != 0) {
        int err = errno;
        close(output[0]);
        close(output[1]);
        throw SystemError("create pipe", err);
    }
    if (options.own_terminal_group) {
        PipedChild child;
        int terminal = foreground_terminal();
        try {
            child.pid = spawn_shell_in_own_group(command, output[1], input[0],
                                                 options.errors_to_console, terminal);
        } catch (...) {
            for (int fd : {output[0], output[1], input[0], input[1]}) {
                close_quietly(fd);
            }
            throw;
        }
        close(output[1]);
        close_quietly(input[0]);
        child.output = output[0];
        child.input = input[1];
        child.has_terminal = terminal >= 0;
        return child;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    if (!options.errors_to_console) {
        posix_spawn_file_actions_adddup2(&actions, output[1], STDERR_FILENO);
    }
    if (options.input_pipe) {
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    }
    PipedChild child;
    try {
        child.pid = spawn_shell(command, &actions);
    } catch (...) {
        posix_spawn_file_actions_destroy(&actions);
        for (int fd : {output[0], output[1], input[0], input[1]}) {
            close_quietly(fd);
        }
        throw;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(output[1]);
    close_quietly(input[0]);
    child.output = output[0];
    child.input = input[1];
    return child;
}

void take_terminal_back(PipedChild& child) {
    if (!child.has_terminal) {
        return;
    }
    child.has_terminal = false;
    // From the background, as the client is now: SIGTTOU must not stop it.
    // SIGCHLD waits meanwhile, so that the terminal does not go back to the
    // child's group once it is the client's.
    sigset_t held;
    sigset_t saved;
    sigemptyset(&held);
    sigaddset(&held, SIGTTOU);
    sigaddset(&held, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &held, &saved);
    terminal_group = 0;
    tcsetpgrp(STDIN_FILENO, getpgrp());
    // A stop that came just before is not followed, now that the client has
    // the terminal: the group goes on in the background.
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(child.pid), &info, WSTOPPED | WNOHANG) == 0 &&
        info.si_pid == child.pid) {
        kill(-child.pid, SIGCONT);
    }
    sigaction(SIGCHLD, &saved_child_action, nullptr);
    // sudo, continued after a stop while it has the terminal, may leave it
    // without echo and line editing for the command it runs.
    if (handed_over_settings_known) {
        tcsetattr(STDIN_FILENO, TCSANOW, &handed_over_settings);
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

std::optional<std::string> read_output_line(LineReader& reader) {
    while (true) {
        if (reader.skip_line_feed && !reader.pending.empty()) {
            reader.skip_line_feed = false;
            if (reader.pending[0] == '\n') {
                reader.pending.erase(0, 1);
            }
        }
        size_t end = reader.pending.find_first_of("\r\n", reader.scanned);
        if (end != std::string::npos) {
            std::string line = reader.pending.substr(0, end);
            line.push_back('\n');
            size_t next = end + 1;
            if (reader.pending[end] == '\r') {
                if (next == reader.pending.size()) {
                    reader.skip_line_feed = true;
                } else if (reader.pending[next] == '\n') {
                    ++next;
                }
            }
            reader.pending.erase(0, next);
            reader.scanned = 0;
            return line;
        }
        reader.scanned = reader.pending.size();
        if (reader.at_end) {
            reader.scanned = 0;
            if (reader.pending.empty()) {
                return std::nullopt;
            }
            std::string last;
            last.swap(reader.pending);
            return last;
        }
        char buffer[65536];
        ssize_t got = read(reader.fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw SystemError("read command output", errno);
        }
        if (got == 0) {
            reader.at_end = true;
        } else {
            reader.pending.append(buffer, static_cast<size_t>(got));
        }
    }
}

int wait_for_child(pid_t pid) {
    int wait_status = 0;
    while (waitpid(pid, &wait_status, 0) < 0) {
        if (errno != EINTR) {
            throw SystemError("wait for child process", errno);
        }
    }
    return status_of(wait_status);
}

std::vector<pid_t> descendants_of(pid_t pid) {
    std::multimap<pid_t, pid_t> children;
    if (DIR* proc = opendir("/proc")) {
        while (dirent* entry = readdir(proc)) {
            char* end = nullptr;
            long id = std::strtol(entry->d_name, &end, 10);
            if (id <= 0 || *end != '\0') {
                continue;
            }
            std::ifstream stat_file(std::string("/proc/") + entry->d_name + "/stat");
            std::string stat((std::istreambuf_iterator<char>(stat_file)),
                             std::istreambuf_iterator<char>());
            // "pid (comm) state ppid ...": the name may hold anything but ends at the last ')'.
            size_t name_end = stat.rfind(')');
            if (name_end == std::string::npos) {
                continue;
            }
            pid_t parent = 0;
            char state = 0;
            if (std::sscanf(stat.c_str() + name_end + 1, " %c %d", &state, &parent) == 2) {
                children.emplace(parent, static_cast<pid_t>(id));
            }
        }
        closedir(proc);
    }
    std::vector<pid_t> found;
    std::vector<pid_t> pending = {pid};
    while (!pending.empty()) {
        pid_t parent = pending.back();
        pending.pop_back();
        auto [first, last] = children.equal_range(parent);
        for (auto it = first; it != last; ++it) {
            found.push_back(it->second);
            pending.push_back(it->second);
        }
    }
    return found;
}

void signal_child(pid_t pid, int signal) {
    if (kill(pid, signal) != 0 && errno != ESRCH) {
        throw SystemError("signal child process", errno);
    }
}

}  // namespace velmo
