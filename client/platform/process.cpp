#include "platform/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <system_error>
#include <thread>

#include "platform/console.h"
#include "platform/errors.h"

extern char** environ;

namespace velmo {

namespace {

constexpr const char* SHELL = "/bin/sh";

/// Signals that end the process unless handled: the ones a guard cleans up on.
constexpr std::array<int, 5> FATAL_SIGNALS = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};

int status_of(int wait_status) {
    if (WIFEXITED(wait_status)) {
        return WEXITSTATUS(wait_status);
    }
    if (WIFSIGNALED(wait_status)) {
        return 128 + WTERMSIG(wait_status);
    }
    return -1;
}

/// Starts /bin/sh -c `command`; `actions` may redirect descriptors.
pid_t spawn_shell(const std::string& command, const posix_spawn_file_actions_t* actions) {
    flush_console();
    std::fflush(nullptr);
    std::string arg0 = "sh";
    std::string arg1 = "-c";
    std::string arg2 = command;
    std::array<char*, 4> argv = {arg0.data(), arg1.data(), arg2.data(), nullptr};
    pid_t pid = -1;
    int err = posix_spawn(&pid, SHELL, actions, nullptr, argv.data(), environ);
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

/// Where the drain keeps the pipe it reads and the event pipe it writes.
constexpr int DRAIN_OUTPUT_FD = 3;
constexpr int DRAIN_EVENT_FD = 4;

/// Hands one complete line to `event_of` and writes its event, if any; a
/// full or abandoned event pipe is no reason to stop draining.
void report_line(std::string_view line, LineEvent event_of) {
    char event = event_of(line);
    if (event != 0) {
        ssize_t ignored = write(DRAIN_EVENT_FD, &event, 1);
        (void)ignored;
    }
}

/// The drain process: reads and discards `output` until no writer is left,
/// and with `event_of` reports what the lines say on `events` (see
/// watch_in_background). Only async-signal-safe calls, as it runs in a fork of
/// a threaded process. It lives as long as anything writes into the pipe: the
/// terminal's signals that end the client do not end it, and no cleanup of the
/// client runs here.
[[noreturn]] void run_drain(int output, int events, LineEvent event_of, char end_event) {
    struct sigaction action = {};
    sigemptyset(&action.sa_mask);
    for (int signal : FATAL_SIGNALS) {
        action.sa_handler = signal == SIGTERM ? SIG_DFL : SIG_IGN;
        sigaction(signal, &action, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Only the two pipes stay open: the client's other descriptors (an event
    // pipe of an earlier tunnel among them) must not be held by this process.
    int high_output = fcntl(output, F_DUPFD, 10);
    int high_events = events >= 0 ? fcntl(events, F_DUPFD, 10) : -1;
    if (high_output < 0 || (events >= 0 && high_events < 0)) {
        _exit(1);
    }
    dup2(high_output, DRAIN_OUTPUT_FD);
    if (high_events >= 0) {
        dup2(high_events, DRAIN_EVENT_FD);
    }
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
        dup2(null_fd, STDIN_FILENO);
        dup2(null_fd, STDOUT_FILENO);
        dup2(null_fd, STDERR_FILENO);
    }
    close_range(high_events >= 0 ? DRAIN_EVENT_FD + 1 : DRAIN_OUTPUT_FD + 1, ~0U, 0);
    if (high_events < 0) {
        event_of = nullptr;
    }

    char buffer[65536];
    char line[4096];
    size_t length = 0;
    while (true) {
        ssize_t got = read(DRAIN_OUTPUT_FD, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        if (event_of == nullptr) {
            continue;
        }
        for (ssize_t i = 0; i < got; ++i) {
            char c = buffer[i];
            if (c == '\n' || c == '\r') {
                if (length > 0) {
                    report_line(std::string_view(line, length), event_of);
                }
                length = 0;
            } else if (length < sizeof line) {
                // A longer line is judged by its start.
                line[length++] = c;
            }
        }
    }
    if (event_of != nullptr) {
        if (length > 0) {
            report_line(std::string_view(line, length), event_of);
        }
        ssize_t ignored = write(DRAIN_EVENT_FD, &end_event, 1);
        (void)ignored;
    }
    _exit(0);
}

/// Forks the drain for `child` (see run_drain) and has a thread reap both.
void start_drain(PipedChild child, int events, LineEvent event_of, char end_event) {
    std::fflush(nullptr);
    pid_t drainer = -1;
    int fork_error = 0;
    {
        // Held back until the drain has set up its own handling: a Ctrl+C at
        // this moment must not end it as it ends the client.
        FatalSignalBlock block;
        drainer = fork();
        fork_error = errno;
        if (drainer == 0) {
            run_drain(child.output, events, event_of, end_event);
        }
    }
    if (drainer < 0) {
        close_quietly(child.output);
        throw SystemError("start output drain", fork_error);
    }
    close_quietly(child.output);
    // The reaper takes no signal, so that handlers always run on the thread
    // that blocks them around its critical sections.
    sigset_t all;
    sigset_t saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    try {
        std::thread([pid = child.pid, drainer] {
            int ignored;
            while (waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
            }
            while (waitpid(drainer, &ignored, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error& failure) {
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
        throw SystemError("start output reaper", failure.code().value());
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

}  // namespace

int run_shell_command(const std::string& command) {
    return wait_for_child(spawn_shell(command, nullptr));
}

PipedChild start_piped_shell_command(const std::string& command) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        throw SystemError("create pipe", errno);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    PipedChild child;
    try {
        child.pid = spawn_shell(command, &actions);
    } catch (...) {
        posix_spawn_file_actions_destroy(&actions);
        close(fds[0]);
        close(fds[1]);
        throw;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    child.output = fds[0];
    return child;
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

void drain_in_background(PipedChild child) {
    start_drain(child, -1, nullptr, 0);
}

int watch_in_background(PipedChild child, LineEvent event_of, char end_event) {
    int events[2];
    if (pipe2(events, O_CLOEXEC | O_NONBLOCK) != 0) {
        int err = errno;
        close_quietly(child.output);
        throw SystemError("create event pipe", err);
    }
    try {
        start_drain(child, events[1], event_of, end_event);
    } catch (...) {
        close(events[0]);
        close(events[1]);
        throw;
    }
    close(events[1]);
    return events[0];
}

int run_shell_command_collected(const std::string& command, std::string& output) {
    // A file, not a pipe: a daemon that the command starts may keep its
    // standard output open long after the command has ended.
    int collected = memfd_create("velmo-command-output", MFD_CLOEXEC);
    if (collected < 0) {
        throw SystemError("create output file", errno);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, collected, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, collected, STDERR_FILENO);
    pid_t pid = -1;
    try {
        pid = spawn_shell(command, &actions);
    } catch (...) {
        posix_spawn_file_actions_destroy(&actions);
        close(collected);
        throw;
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    try {
        status = wait_for_child(pid);
    } catch (...) {
        close(collected);
        throw;
    }
    output.clear();
    char buffer[4096];
    ssize_t got = 0;
    off_t offset = 0;
    while ((got = pread(collected, buffer, sizeof buffer, offset)) > 0) {
        output.append(buffer, static_cast<size_t>(got));
        offset += got;
    }
    close(collected);
    return status;
}

void run_shell_command_in_handler(const char* command) noexcept {
    const int saved_errno = errno;
    pid_t pid = _Fork();
    if (pid == 0) {
        // The client's handlers must not run here before the exec.
        struct sigaction action = {};
        sigemptyset(&action.sa_mask);
        for (int signal : FATAL_SIGNALS) {
            struct sigaction current = {};
            sigaction(signal, nullptr, &current);
            if (current.sa_handler != SIG_IGN) {
                action.sa_handler = SIG_DFL;
                sigaction(signal, &action, nullptr);
            }
        }
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        int null_fd = open("/dev/null", O_RDWR);
        if (null_fd >= 0) {
            dup2(null_fd, STDIN_FILENO);
            dup2(null_fd, STDOUT_FILENO);
            dup2(null_fd, STDERR_FILENO);
        }
        char arg0[] = "sh";
        char arg1[] = "-c";
        char* argv[] = {arg0, arg1, const_cast<char*>(command), nullptr};
        execve(SHELL, argv, environ);
        _exit(127);
    }
    if (pid > 0) {
        int ignored;
        while (waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
        }
    }
    errno = saved_errno;
}

namespace {

void (*volatile guard_cleanup)() noexcept = nullptr;
struct sigaction saved_actions[FATAL_SIGNALS.size()];

void on_fatal_signal(int signal) {
    if (auto cleanup = guard_cleanup) {
        cleanup();
    }
    // Hand the signal on to what was there before, normally the default
    // action, which ends the process once this handler returns.
    for (size_t i = 0; i < FATAL_SIGNALS.size(); ++i) {
        if (FATAL_SIGNALS[i] == signal) {
            sigaction(signal, &saved_actions[i], nullptr);
        }
    }
    raise(signal);
}

}  // namespace

FatalSignalGuard::FatalSignalGuard(void (*cleanup)() noexcept) {
    guard_cleanup = cleanup;
    struct sigaction action = {};
    action.sa_handler = on_fatal_signal;
    sigemptyset(&action.sa_mask);
    for (int signal : FATAL_SIGNALS) {
        sigaddset(&action.sa_mask, signal);
    }
    for (size_t i = 0; i < FATAL_SIGNALS.size(); ++i) {
        sigaction(FATAL_SIGNALS[i], nullptr, &saved_actions[i]);
        // An ignored signal (velmo started under nohup) stays ignored.
        if (saved_actions[i].sa_handler != SIG_IGN) {
            sigaction(FATAL_SIGNALS[i], &action, nullptr);
        }
    }
}

FatalSignalGuard::~FatalSignalGuard() {
    for (size_t i = 0; i < FATAL_SIGNALS.size(); ++i) {
        sigaction(FATAL_SIGNALS[i], &saved_actions[i], nullptr);
    }
    guard_cleanup = nullptr;
}

FatalSignalBlock::FatalSignalBlock() {
    sigset_t fatal;
    sigemptyset(&fatal);
    for (int signal : FATAL_SIGNALS) {
        sigaddset(&fatal, signal);
    }
    pthread_sigmask(SIG_BLOCK, &fatal, &saved_);
}

FatalSignalBlock::~FatalSignalBlock() {
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

}  // namespace velmo
