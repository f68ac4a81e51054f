#include "platform/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <utility>

#include "platform/child_support.h"
#include "platform/console.h"

namespace velmo {
namespace {

using support::ConsoleCapture;
using support::eventually;
using support::slurp;

/// Standard input comes from `path` while alive, so that no child of a test
/// takes the terminal of whoever runs the tests.
class InputFrom {
  public:
    explicit InputFrom(const char* path) : saved_(dup(STDIN_FILENO)) {
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        dup2(fd, STDIN_FILENO);
        close(fd);
    }
    ~InputFrom() {
        dup2(saved_, STDIN_FILENO);
        close(saved_);
    }
    InputFrom(const InputFrom&) = delete;
    InputFrom& operator=(const InputFrom&) = delete;

  private:
    int saved_;
};

/// velmo's launch: sudo's questions on the console, root's output on the
/// pipe, velmo's watch on its standard input, and the terminal's keys.
constexpr PipedOptions LAUNCH = {
    .errors_to_console = true, .input_pipe = true, .own_terminal_group = true};

LineReader reading(int fd) {
    LineReader reader;
    reader.fd = fd;
    return reader;
}

/// The next line of `reader`, "<end>" at the end of the output, or "<nothing
/// within 10 s>": a child that never answers fails the test instead of
/// hanging it.
std::string next_line(LineReader& reader) {
    if (!reader.at_end && reader.pending.find_first_of("\r\n") == std::string::npos) {
        pollfd readable = {reader.fd, POLLIN, 0};
        int ready = 0;
        while ((ready = poll(&readable, 1, 10000)) < 0 && errno == EINTR) {
        }
        if (ready != 1) {
            return "<nothing within 10 s>";
        }
    }
    return read_output_line(reader).value_or("<end>");
}

/// next_line without its line end, for a report.
std::string next_words(LineReader& reader) {
    std::string line = next_line(reader);
    if (!line.empty() && line.back() == '\n') {
        line.pop_back();
    }
    return line;
}

void write_all(int fd, const std::string& text) {
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

/// Kills `child` and closes and reaps what is left of it.
void finish(PipedChild& child) {
    signal_child(child.pid, SIGKILL);
    for (int* fd : {&child.output, &child.input}) {
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    }
    wait_for_child(child.pid);
}

/// How a child that may still run has ended, after at most `seconds`.
std::string ending_within(pid_t pid, int seconds) {
    std::string ending = "still running";
    eventually(
        [&] {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                ending = support::ending_of(status);
                return true;
            }
            return false;
        },
        std::chrono::seconds(seconds));
    return ending;
}

struct SplitCase {
    std::vector<std::string> reads;     ///< what each read() of the reader returns
    std::vector<std::string> expected;  ///< lines handed on, in order
};

/// Lines of `reads`, each chunk arriving through exactly one read(): a
/// SOCK_SEQPACKET socket hands over one message per read.
std::vector<std::string> lines_of(const std::vector<std::string>& reads) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
    std::thread writer([&] {
        for (const std::string& chunk : reads) {
            EXPECT_EQ(write(fds[1], chunk.data(), chunk.size()),
                      static_cast<ssize_t>(chunk.size()));
        }
        close(fds[1]);
    });
    LineReader reader;
    reader.fd = fds[0];
    std::vector<std::string> lines;
    while (std::optional<std::string> line = read_output_line(reader)) {
        lines.push_back(*line);
    }
    writer.join();
    close(fds[0]);
    return lines;
}

// Catches a line end split between two reads taken as two lines, or "\r" reaching the caller.
TEST(ReadOutputLine, SplitsLinesAcrossReads) {
    const SplitCase cases[] = {
        {{"abc\r", "\ndef\n"}, {"abc\n", "def\n"}},
        {{"abc\r", "def\n"}, {"abc\n", "def\n"}},
        {{"abc\r", "\r\n"}, {"abc\n", "\n"}},
        {{"abc\r", "\n"}, {"abc\n"}},
        {{"abc\r"}, {"abc\n"}},
        {{"a\r\nb\rc\n"}, {"a\n", "b\n", "c\n"}},
        {{"ab", "c\r", "\n", "d"}, {"abc\n", "d"}},
        {{"\n\n"}, {"\n", "\n"}},
        {{"\r\r\n\r"}, {"\n", "\n", "\n"}},
        {{"last line"}, {"last line"}},
        {{"x\n", "", "y"}, {"x\n"}},
        {{}, {}},
    };
    for (const SplitCase& c : cases) {
        EXPECT_EQ(lines_of(c.reads), c.expected) << "reads: " << ::testing::PrintToString(c.reads);
    }
}

// Catches a line longer than one read being cut, or losing bytes at a boundary.
TEST(ReadOutputLine, JoinsALongLineFromManyReads) {
    std::string part(1000, 'x');
    std::vector<std::string> reads;
    std::string whole;
    for (int i = 0; i < 300; ++i) {
        std::string chunk = part + std::to_string(i);
        reads.push_back(chunk);
        whole += chunk;
    }
    reads.push_back("\r");
    reads.push_back("\nnext\n");
    EXPECT_EQ(lines_of(reads), (std::vector<std::string>{whole + "\n", "next\n"}));
}

/// Everything a piped child writes, read to the end; its exit status in `status`.
std::string run_piped(const std::string& command, int& status) {
    PipedChild child = start_piped_shell_command(command);
    LineReader reader;
    reader.fd = child.output;
    std::string all;
    while (std::optional<std::string> line = read_output_line(reader)) {
        all += *line;
    }
    close(child.output);
    status = wait_for_child(child.pid);
    return all;
}

// Catches standard error kept apart from standard output or reordered, or a lost status.
TEST(StartPipedShellCommand, MergesBothStreamsInOrder) {
    int status = -1;
    EXPECT_EQ(run_piped("echo one; echo two >&2; echo three; echo four >&2; exit 7", status),
              "one\ntwo\nthree\nfour\n");
    EXPECT_EQ(status, 7);
}

// Catches a child cut off from the user's terminal (sudo's question) or working directory.
TEST(StartPipedShellCommand, InheritsStandardInputAndWorkingDirectory) {
    std::string dir = support::scratch_directory();
    std::string input = dir + "/input";
    support::spill(input, "typed by the user\n");
    int saved_in = dup(STDIN_FILENO);
    int in = open(input.c_str(), O_RDONLY);
    dup2(in, STDIN_FILENO);
    close(in);
    char saved_dir[4096];
    ASSERT_NE(getcwd(saved_dir, sizeof saved_dir), nullptr);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    int status = -1;
    std::string output = run_piped("read line; echo \"$line\"; pwd", status);
    ASSERT_EQ(chdir(saved_dir), 0);
    dup2(saved_in, STDIN_FILENO);
    close(saved_in);
    EXPECT_EQ(output, "typed by the user\n" + dir + "\n");
    EXPECT_EQ(status, 0);
}

// Catches pipe ends leaking into later children, which would keep an old pipe alive.
TEST(StartPipedShellCommand, LaterChildrenHoldNoEarlierPipe) {
    InputFrom no_terminal("/dev/null");
    for (bool own_group : {false, true}) {
        SCOPED_TRACE(own_group ? "later child in a group of its own" : "later child spawned");
        PipedChild first = start_piped_shell_command("exec sleep 1000");
        PipedChild second = start_piped_shell_command("echo running; exec sleep 1000",
                                                      {.own_terminal_group = own_group});
        // A forked child holds everything until it runs the shell.
        LineReader second_output = reading(second.output);
        ASSERT_EQ(next_line(second_output), "running\n");
        std::string first_pipe = support::descriptor_target("self", first.output);
        ASSERT_THAT(first_pipe, ::testing::StartsWith("pipe:"));
        EXPECT_THAT(support::descriptor_targets(std::to_string(second.pid)),
                    ::testing::Not(::testing::Contains(first_pipe)));
        for (PipedChild child : {first, second}) {
            signal_child(child.pid, SIGKILL);
            close(child.output);
            wait_for_child(child.pid);
        }
    }
}

// Catches sudo's questions sent into the pipe, where nobody sees them, or
// root's output onto the console, whichever way the child is started.
TEST(StartPipedShellCommand, ErrorsToConsoleKeepsStandardErrorOffThePipe) {
    InputFrom no_terminal("/dev/null");
    for (bool own_group : {false, true}) {
        for (bool errors_to_console : {false, true}) {
            SCOPED_TRACE(std::string(own_group ? "own group" : "spawned") +
                         (errors_to_console ? ", errors to the console" : ""));
            ConsoleCapture console(STDERR_FILENO);
            PipedChild child = start_piped_shell_command(
                "echo out; echo err >&2; echo more",
                {.errors_to_console = errors_to_console, .own_terminal_group = own_group});
            LineReader reader = reading(child.output);
            std::string piped;
            for (std::string line; (line = next_line(reader)) != "<end>";) {
                piped += line;
                if (line.front() == '<') {
                    break;
                }
            }
            close(child.output);
            EXPECT_EQ(wait_for_child(child.pid), 0);
            EXPECT_EQ(console.finish(), errors_to_console ? "err\n" : "");
            EXPECT_EQ(piped, errors_to_console ? "out\nmore\n" : "out\nerr\nmore\n");
        }
    }
}

// Catches an input pipe that the child does not read, that hands lines on only
// once it is closed, or whose end the child never sees (root's watch on velmo);
// and a made-up input descriptor, which the caller would close, when none was
// asked for.
TEST(StartPipedShellCommand, InputPipeCarriesTheCallersLinesUntilItCloses) {
    InputFrom no_terminal("/dev/null");
    for (bool own_group : {false, true}) {
        SCOPED_TRACE(own_group ? "own group" : "spawned");
        PipedChild plain = start_piped_shell_command("true", {.own_terminal_group = own_group});
        EXPECT_EQ(plain.input, -1);
        finish(plain);
        PipedChild child =
            start_piped_shell_command("while read -r line; do echo \"got $line\"; done; echo end",
                                      {.input_pipe = true, .own_terminal_group = own_group});
        ASSERT_GE(child.input, 0);
        LineReader reader = reading(child.output);
        write_all(child.input, "one\n");
        EXPECT_EQ(next_line(reader), "got one\n");
        write_all(child.input, "two\n");
        EXPECT_EQ(next_line(reader), "got two\n");
        close(child.input);
        child.input = -1;
        EXPECT_EQ(next_line(reader), "end\n");
        EXPECT_EQ(next_line(reader), "<end>");
        std::string ending = ending_within(child.pid, 10);
        EXPECT_EQ(ending, support::exited(0));
        if (ending == "still running") {
            finish(child);
        } else {
            close(child.output);
        }
    }
}

// Catches the input's write end inherited by a later child: the first child
// would never see its input end while the later one runs.
TEST(StartPipedShellCommand, LaterChildrenDoNotHoldAnEarlierInput) {
    InputFrom no_terminal("/dev/null");
    for (bool own_group : {false, true}) {
        SCOPED_TRACE(own_group ? "later child in a group of its own" : "later child spawned");
        PipedChild first =
            start_piped_shell_command("while read -r line; do :; done; echo end", LAUNCH);
        PipedChild later = start_piped_shell_command("echo running; exec sleep 1000",
                                                     {.own_terminal_group = own_group});
        // A forked child holds everything until it runs the shell.
        LineReader later_output = reading(later.output);
        ASSERT_EQ(next_line(later_output), "running\n");
        EXPECT_THAT(
            support::descriptor_targets(std::to_string(later.pid)),
            ::testing::Not(::testing::Contains(support::descriptor_target("self", first.input))));
        close(first.input);
        first.input = -1;
        LineReader reader = reading(first.output);
        EXPECT_EQ(next_line(reader), "end\n");
        finish(later);
        finish(first);
    }
}

// Catches a signal sent to the whole process group, or a signal death counted as status 0.
TEST(SignalChild, ReachesTheShellOnly) {
    std::string dir = support::scratch_directory();
    PipedChild child =
        start_piped_shell_command("sleep 1000 >/dev/null 2>&1 & echo $! > " + dir +
                                  "/grandchild; echo started; while :; do sleep 1; done");
    LineReader reader;
    reader.fd = child.output;
    ASSERT_EQ(read_output_line(reader), std::optional<std::string>("started\n"));
    signal_child(child.pid, SIGTERM);
    EXPECT_EQ(wait_for_child(child.pid), 128 + SIGTERM);
    close(child.output);
    int grandchild = std::stoi(slurp(dir + "/grandchild"));
    char state = support::process_state(grandchild);
    EXPECT_NE(state, '\0');
    EXPECT_NE(state, 'Z');
    kill(grandchild, SIGKILL);
}

// Catches child output overtaking the client's unflushed text, or a lost exit status.
TEST(RunShellCommand, SharesTheConsoleInOrderAndReportsTheStatus) {
    ConsoleCapture console;
    print_text("before ");
    EXPECT_EQ(run_shell_command("echo child; exit 3"), 3);
    print_line("after");
    EXPECT_EQ(run_shell_command("kill -TERM $$"), 128 + SIGTERM);
    EXPECT_EQ(console.finish(), "before child\nafter\n");
}

/// Where the caller stands to a terminal.
enum class Terminal {
    foreground,  ///< standard input is the controlling terminal; the caller's job has it
    background,  ///< the same, but the session's leader (the user's shell) has it
    none,        ///< no controlling terminal; standard input is /dev/null
};

/// Runs `scenario` in a process that stands to a new pseudo-terminal as velmo
/// stands to the user's: a job in a process group of its own, started by the
/// session's leader (the shell), with the terminal as standard input. The
/// scenario gets the terminal's master side to type on, and tells what it
/// finds on `report`. The shell has job control: a job that stops is told
/// ("shell: job stopped") and continued at once in the terminal's foreground,
/// as `fg` does.
support::ChildRun on_terminal(Terminal terminal, void (*scenario)(int master, int report)) {
    int master = -1;
    int slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        return {std::string("no pseudo-terminal: ") + std::strerror(errno), ""};
    }
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    support::ChildRun run = support::in_child([&](int report) {
        setsid();
        if (terminal == Terminal::none) {
            int none = open("/dev/null", O_RDONLY);
            dup2(none, STDIN_FILENO);
            close(none);
        } else if (ioctl(slave, TIOCSCTTY, 0) != 0 || dup2(slave, STDIN_FILENO) < 0) {
            support::tell(report, std::string("no controlling terminal: ") + std::strerror(errno));
            return;
        }
        int go[2];
        if (pipe2(go, O_CLOEXEC) != 0) {
            return;
        }
        pid_t job = fork();
        if (job == 0) {
            alarm(20);
            setpgid(0, 0);
            // Until the shell has set the job up.
            char byte;
            if (read(go[0], &byte, 1) == 1) {
                scenario(master, report);
            }
            _exit(0);
        }
        setpgid(job, job);
        if (terminal == Terminal::foreground && tcsetpgrp(STDIN_FILENO, job) != 0) {
            support::tell(report, std::string("no foreground job: ") + std::strerror(errno));
        }
        ssize_t ignored = write(go[1], "g", 1);
        (void)ignored;
        signal(SIGTTOU, SIG_IGN);
        int status = 0;
        while (waitpid(job, &status, WUNTRACED) == job && WIFSTOPPED(status)) {
            tcsetpgrp(STDIN_FILENO, getpgrp());
            support::tell(report, "shell: job stopped");
            if (terminal == Terminal::foreground) {
                tcsetpgrp(STDIN_FILENO, job);
            }
            kill(-job, SIGCONT);
        }
        if (support::ending_of(status) != support::exited(0)) {
            support::tell(report, "job " + support::ending_of(status));
        }
    });
    close(master);
    close(slave);
    return run;
}

/// Names the process group `group` as the scenarios tell it.
std::string group_name(pid_t group, const PipedChild& child) {
    if (group < 0) {
        return "none";
    }
    if (group == child.pid) {
        return "the child's";
    }
    if (group == getpgrp()) {
        return "the caller's";
    }
    if (group == getsid(0)) {
        return "the shell's";
    }
    return std::to_string(group);
}

/// The terminal's foreground group, named as by group_name.
std::string foreground(const PipedChild& child) {
    return group_name(tcgetpgrp(STDIN_FILENO), child);
}

std::string yes_no(bool yes) {
    return yes ? "yes" : "no";
}

/// The SigBlk line of a /proc status file.
std::string blocked_signals(const std::string& status_path) {
    std::string status = slurp(status_path);
    size_t at = status.find("SigBlk:");
    return at == std::string::npos ? "?" : status.substr(at, status.find('\n', at) - at);
}

// Catches a launch that leaves the terminal's keys with velmo while sudo asks
// (or sudo stopped, reading from the background), the child in velmo's group,
// a terminal never given back, or the child and caller left with signals
// blocked.
TEST(OwnTerminalGroup, HandsTheTerminalToTheChildAndTakesItBack) {
    support::ChildRun run = on_terminal(Terminal::foreground, [](int, int report) {
        sigset_t some;
        sigemptyset(&some);
        sigaddset(&some, SIGUSR2);
        pthread_sigmask(SIG_SETMASK, &some, nullptr);
        std::string caller_mask = blocked_signals("/proc/thread-self/status");
        PipedChild child = start_piped_shell_command("echo ready; exec sleep 60", LAUNCH);
        support::tell(report, "child's group: " + group_name(getpgid(child.pid), child));
        support::tell(report, "has_terminal: " + yes_no(child.has_terminal));
        LineReader reader = reading(child.output);
        // Its shell runs only once the child has the terminal.
        support::tell(report, "child says: " + next_words(reader));
        support::tell(report, "foreground: " + foreground(child));
        support::tell(report,
                      "caller's mask kept: " +
                          yes_no(blocked_signals("/proc/thread-self/status") == caller_mask));
        support::tell(report, "child's mask the caller's: " +
                                  yes_no(blocked_signals("/proc/" + std::to_string(child.pid) +
                                                         "/status") == caller_mask));
        take_terminal_back(child);
        support::tell(report, "after take_terminal_back: " + foreground(child) +
                                  ", has_terminal: " + yes_no(child.has_terminal));
        finish(child);
    });
    EXPECT_EQ(run.report,
              "child's group: the child's\n"
              "has_terminal: yes\n"
              "child says: ready\n"
              "foreground: the child's\n"
              "caller's mask kept: yes\n"
              "child's mask the caller's: yes\n"
              "after take_terminal_back: the caller's, has_terminal: no\n");
    EXPECT_EQ(run.ending, support::exited(0));
}

/// How many times each signal reached count_signal.
volatile sig_atomic_t signals_seen[NSIG];
void count_signal(int signal) {
    signals_seen[signal] = signals_seen[signal] + 1;
}

// Catches Ctrl+C reaching velmo while the child has the terminal (velmo would
// end at sudo's question), or reaching the child once velmo has taken the
// terminal back (the tunnel would end on a key meant for velmo's menu).
TEST(OwnTerminalGroup, TheTerminalsKeysReachOnlyTheGroupThatHasIt) {
    support::ChildRun run = on_terminal(Terminal::foreground, [](int master, int report) {
        struct sigaction counting = {};
        counting.sa_handler = count_signal;
        sigaction(SIGINT, &counting, nullptr);
        PipedChild child = start_piped_shell_command("echo ready; exec sleep 60", LAUNCH);
        LineReader reader = reading(child.output);
        next_line(reader);
        ssize_t typed = write(master, "\x03", 1);
        std::string ending = ending_within(child.pid, 10);
        support::tell(report, "Ctrl+C while the child has the terminal: typed " +
                                  std::to_string(typed) + ", child " + ending +
                                  ", caller interrupted " + std::to_string(signals_seen[SIGINT]) +
                                  " times");
        if (ending == "still running") {
            finish(child);
        } else {
            close(child.output);
            close(child.input);
        }
        // As velmo does once the child has ended, its group gone.
        take_terminal_back(child);
        support::tell(report, "after take_terminal_back: " + foreground(child));

        PipedChild later = start_piped_shell_command("echo ready; exec sleep 60", LAUNCH);
        LineReader later_reader = reading(later.output);
        next_line(later_reader);
        take_terminal_back(later);
        typed = write(master, "\x03", 1);
        eventually([] { return signals_seen[SIGINT] > 0; }, std::chrono::seconds(10));
        support::tell(report, "Ctrl+C after take_terminal_back: typed " + std::to_string(typed) +
                                  ", caller interrupted " + std::to_string(signals_seen[SIGINT]) +
                                  " times, child " + ending_within(later.pid, 0));
        finish(later);
    });
    EXPECT_EQ(run.report,
              "Ctrl+C while the child has the terminal: typed 1, child killed by SIGINT, caller "
              "interrupted 0 times\n"
              "after take_terminal_back: the caller's\n"
              "Ctrl+C after take_terminal_back: typed 1, caller interrupted 1 times, child still "
              "running\n");
    EXPECT_EQ(run.ending, support::exited(0));
}

/// Echo and line editing on the terminal, as the scenarios tell them.
std::string line_settings() {
    termios settings{};
    if (tcgetattr(STDIN_FILENO, &settings) != 0) {
        return "unknown";
    }
    return std::string((settings.c_lflag & ECHO) != 0 ? "echo" : "no echo") +
           ((settings.c_lflag & ICANON) != 0 ? ", line editing" : ", no line editing");
}

// Catches a terminal left as the child set it (sudo, continued after a stop,
// puts it in raw mode for the command): the user would type velmo's menu
// choices blind.
TEST(OwnTerminalGroup, TakesTheTerminalBackWithTheCallersSettings) {
    support::ChildRun run = on_terminal(Terminal::foreground, [](int, int report) {
        support::tell(report, "before: " + line_settings());
        PipedChild child = start_piped_shell_command(
            "stty -echo -icanon </dev/tty; echo ready; exec sleep 60", LAUNCH);
        LineReader reader = reading(child.output);
        next_line(reader);
        support::tell(report, "while the child has it: " + line_settings());
        take_terminal_back(child);
        support::tell(report, "after take_terminal_back: " + line_settings());
        finish(child);
    });
    EXPECT_EQ(run.report,
              "before: echo, line editing\n"
              "while the child has it: no echo, no line editing\n"
              "after take_terminal_back: echo, line editing\n");
    EXPECT_EQ(run.ending, support::exited(0));
}

/// Types Ctrl+Z while a child started as the launch does reads the terminal,
/// then a line for it, and tells what the child read and where the terminal
/// is. When the caller can be stopped, it types the line once it has been
/// continued.
void type_through_a_stop(int master, int report, bool stoppable) {
    PipedChild child = start_piped_shell_command(
        "echo ready; read -r line </dev/tty; echo \"read $line\"", LAUNCH);
    LineReader reader = reading(child.output);
    next_line(reader);
    ssize_t typed = write(master, "\x1a", 1);
    if (stoppable) {
        eventually([] { return signals_seen[SIGCONT] > 0; }, std::chrono::seconds(10));
    }
    typed += write(master, "hello\n", 6);
    support::tell(report, "typed " + std::to_string(typed) + ", child says: " + next_words(reader));
    support::tell(report, "foreground: " + foreground(child));
    take_terminal_back(child);
    finish(child);
}

void stop_under_job_control(int master, int report) {
    signal(SIGCONT, count_signal);
    type_through_a_stop(master, report, true);
}

void stop_with_stops_ignored(int master, int report) {
    signal(SIGTSTP, SIG_IGN);
    type_through_a_stop(master, report, false);
}

// Catches a child's group that Ctrl+Z stops while it has the terminal and the
// caller waits for it for ever (the user's shell never sees a stopped job and
// never gets the terminal back), or a child that does not go on, with the
// terminal, once the caller is continued; where the caller cannot be stopped
// (SIGTSTP ignored, as without a shell with job control) the child goes on at
// once.
TEST(OwnTerminalGroup, StopsWithTheCallerAsOneJob) {
    const std::pair<void (*)(int, int), std::string> cases[] = {
        {stop_under_job_control, "shell: job stopped\n"},
        {stop_with_stops_ignored, ""},
    };
    for (const auto& [scenario, shell_says] : cases) {
        SCOPED_TRACE(shell_says.empty() ? "SIGTSTP ignored" : "job control");
        support::ChildRun run = on_terminal(Terminal::foreground, scenario);
        EXPECT_EQ(run.report, shell_says +
                                  "typed 7, child says: read hello\n"
                                  "foreground: the child's\n");
        EXPECT_EQ(run.ending, support::exited(0));
    }
}

/// Starts a child as the launch does and tells where the terminal is.
void start_without_the_terminal(int, int report) {
    PipedChild child = start_piped_shell_command("echo ready; exec sleep 60", LAUNCH);
    LineReader reader = reading(child.output);
    support::tell(report, "child says: " + next_words(reader));
    support::tell(report, "child's group: " + group_name(getpgid(child.pid), child));
    support::tell(report, "has_terminal: " + yes_no(child.has_terminal));
    support::tell(report, "foreground: " + foreground(child));
    take_terminal_back(child);
    support::tell(report, "after take_terminal_back: " + foreground(child));
    finish(child);
}

// Catches a child that takes the terminal from the user's shell when velmo
// runs in the background (or has none), or a take_terminal_back that then
// takes it for velmo; the child still runs in a group of its own.
TEST(OwnTerminalGroup, LeavesTheTerminalAloneWhenTheCallerHasNone) {
    const std::pair<Terminal, std::string> cases[] = {
        {Terminal::background, "the shell's"},
        {Terminal::none, "none"},
    };
    for (const auto& [terminal, holder] : cases) {
        SCOPED_TRACE(holder);
        support::ChildRun run = on_terminal(terminal, start_without_the_terminal);
        std::string expected =
            "child says: ready\n"
            "child's group: the child's\n"
            "has_terminal: no\n";
        expected += "foreground: " + holder + "\n";
        expected += "after take_terminal_back: " + holder + "\n";
        EXPECT_EQ(run.report, expected);
        EXPECT_EQ(run.ending, support::exited(0));
    }
}

}  // namespace
}  // namespace velmo
