#include "platform/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include "platform/child_support.h"
#include "platform/console.h"

namespace velmo {
namespace {

using support::ConsoleCapture;
using support::eventually;
using support::slurp;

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

/// The pipe inode that descriptor `fd` of `pid` refers to ("pipe:[123]").
std::string link_of(const std::string& pid, int fd) {
    char target[256] = {};
    ssize_t got =
        readlink(("/proc/" + pid + "/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    return got > 0 ? std::string(target, static_cast<size_t>(got)) : "";
}

// Catches pipe ends leaking into later children, which would keep an old pipe alive.
TEST(StartPipedShellCommand, LaterChildrenHoldNoEarlierPipe) {
    PipedChild first = start_piped_shell_command("exec sleep 1000");
    PipedChild second = start_piped_shell_command("exec sleep 1000");
    std::string first_pipe = link_of("self", first.output);
    ASSERT_THAT(first_pipe, ::testing::StartsWith("pipe:"));
    std::vector<std::string> held;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(second.pid) + "/fd")) {
        held.push_back(link_of(std::to_string(second.pid), std::stoi(entry.path().filename())));
    }
    EXPECT_THAT(held, ::testing::Not(::testing::Contains(first_pipe)));
    for (PipedChild child : {first, second}) {
        signal_child(child.pid, SIGKILL);
        close(child.output);
        wait_for_child(child.pid);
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

/// Waits until this process has no child left, zombies included.
::testing::AssertionResult no_child_remains() {
    if (eventually([] { return support::own_children().empty(); })) {
        return ::testing::AssertionSuccess();
    }
    std::string left;
    for (const auto& child : support::own_children()) {
        left += " " + std::to_string(child.pid) + ":" + child.state;
    }
    return ::testing::AssertionFailure() << "children left (pid:state):" << left;
}

// Catches a drained child that blocks on a full pipe, reaches the console or stays a zombie.
TEST(DrainInBackground, KeepsALoudChildGoingAndReapsIt) {
    ASSERT_TRUE(no_child_remains());
    std::string dir = support::scratch_directory();
    ConsoleCapture console;
    PipedChild child = start_piped_shell_command(
        "echo ready; head -c 10485760 /dev/zero && touch " + dir + "/done");
    LineReader reader;
    reader.fd = child.output;
    ASSERT_EQ(read_output_line(reader), std::optional<std::string>("ready\n"));
    drain_in_background(child);
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(dir + "/done"); }));
    EXPECT_TRUE(no_child_remains());
    EXPECT_EQ(console.finish(), "");
}

// Catches a drain that dies with the client on Ctrl+C, leaving OpenVPN's log unread.
TEST(DrainInBackground, OutlivesTheClientEndedFromTheTerminal) {
    std::string dir = support::scratch_directory();
    ASSERT_EQ(mkfifo((dir + "/go").c_str(), 0600), 0);
    pid_t client = fork();
    ASSERT_GE(client, 0);
    if (client == 0) {
        setpgid(0, 0);
        PipedChild child =
            start_piped_shell_command("trap '' INT HUP; echo trapped; read go < " + dir +
                                      "/go; head -c 10485760 /dev/zero && touch " + dir + "/done");
        // Once the shell ignores the signals, as OpenVPN would.
        LineReader reader;
        reader.fd = child.output;
        if (read_output_line(reader) != std::optional<std::string>("trapped\n")) {
            _exit(1);
        }
        drain_in_background(child);
        support::spill(dir + "/draining", "");
        while (true) {
            pause();
        }
    }
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(dir + "/draining"); }));
    ASSERT_EQ(kill(-client, SIGINT), 0);
    int status = 0;
    ASSERT_EQ(waitpid(client, &status, 0), client);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
    // Opened for both directions, so that this never waits for the reader.
    int go = open((dir + "/go").c_str(), O_RDWR);
    ASSERT_EQ(write(go, "go\n", 3), 3);
    close(go);
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(dir + "/done"); }));
}

// Catches a reaper thread that takes signals meant for the main thread's bookkeeping.
TEST(DrainInBackground, ReaperThreadBlocksTheFatalSignals) {
    PipedChild child = start_piped_shell_command("echo go; exec sleep 1000");
    drain_in_background(child);
    std::string blocked;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        if (task.path().filename() == std::to_string(getpid())) {
            continue;
        }
        std::string status = slurp(task.path() / "status");
        size_t at = status.find("SigBlk:");
        blocked = status.substr(at + 7, status.find('\n', at) - at - 7);
    }
    ASSERT_FALSE(blocked.empty());
    unsigned long long mask = std::stoull(blocked, nullptr, 16);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
        EXPECT_TRUE(mask & (1ULL << (signal - 1))) << strsignal(signal);
    }
    signal_child(child.pid, SIGKILL);
    EXPECT_TRUE(no_child_remains());
}

/// News for the watch tests: "a" is A, a line starting with "x" is X.
char letter_news(std::string_view line) noexcept {
    if (line == "a") {
        return 'A';
    }
    return !line.empty() && line.front() == 'x' ? 'X' : 0;
}

/// Everything on the news pipe until the drain closes it.
std::string all_news(int events) {
    std::string news;
    while (true) {
        pollfd ready = {events, POLLIN, 0};
        if (poll(&ready, 1, 10000) != 1) {
            return news + "<no end>";
        }
        char buffer[64];
        ssize_t got = read(events, buffer, sizeof buffer);
        if (got == 0) {
            return news;
        }
        if (got > 0) {
            news.append(buffer, static_cast<size_t>(got));
        }
    }
}

// Catches news lost or made up, lines split at the wrong place (\r\n, lone
// \r, an unterminated last line), or no word of the end.
TEST(WatchInBackground, TellsTheNewsOfEachLineAndTheEnd) {
    ConsoleCapture console;
    PipedChild child =
        start_piped_shell_command("printf 'a\\nb\\r\\nxa\\rab\\n\\na\\r\\n'; printf a");
    int events = watch_in_background(child, letter_news, 'E');
    EXPECT_EQ(all_news(events), "AXAAE");
    close(events);
    EXPECT_TRUE(no_child_remains());
    EXPECT_EQ(console.finish(), "");
}

// Catches a drain that stops, or makes the child wait, once nobody reads its
// news: the news pipe is full, or closed as when velmo has ended.
TEST(WatchInBackground, GoesOnDrainingWhenNobodyReadsTheNews) {
    std::string dir = support::scratch_directory();
    for (bool closed : {false, true}) {
        SCOPED_TRACE(closed ? "closed" : "full");
        std::string done = dir + (closed ? "/closed" : "/full");
        PipedChild child =
            start_piped_shell_command("yes a | head -c 8388608 && touch " + done + "; echo x");
        int events = watch_in_background(child, letter_news, 'E');
        if (closed) {
            close(events);
        }
        EXPECT_TRUE(eventually([&] { return std::filesystem::exists(done); }));
        EXPECT_TRUE(no_child_remains());
        if (!closed) {
            std::string news = all_news(events);
            EXPECT_EQ(news.find_first_not_of('A'), std::string::npos) << "lines past a full pipe";
            EXPECT_GE(news.size(), 4096u);
            close(events);
        }
    }
}

// Catches a collected command whose output reaches the console, is lost, or
// whose status is not the shell's; a daemon it leaves behind holding the
// output must not keep velmo waiting.
TEST(RunShellCommandCollected, CollectsOutputAndStatusWithoutWaitingForDaemons) {
    ConsoleCapture console;
    std::string output;
    EXPECT_EQ(run_shell_command_collected("echo out; echo err >&2; exit 3", output), 3);
    EXPECT_EQ(output, "out\nerr\n");
    EXPECT_EQ(run_shell_command_collected("(sleep 30 &) ; echo started", output), 0);
    EXPECT_EQ(output, "started\n");
    EXPECT_EQ(console.finish(), "");
}

char guarded_file[256];
void remove_guarded_file() noexcept {
    unlink(guarded_file);
}

/// Runs `body` in a child process and returns its wait status.
int in_child(const std::function<void()>& body) {
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        body();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

// Catches a guard that leaves its secret behind or keeps the process alive on a signal.
TEST(FatalSignalGuard, CleansUpAndEndsAsTheSignalWould) {
    std::string dir = support::scratch_directory();
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
        std::string file = dir + "/secret-" + std::to_string(signal);
        std::strcpy(guarded_file, file.c_str());
        support::spill(file, "secret");
        int status = in_child([signal] {
            FatalSignalGuard guard(remove_guarded_file);
            kill(getpid(), signal);
            _exit(0);
        });
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << strsignal(signal);
        EXPECT_FALSE(std::filesystem::exists(file)) << strsignal(signal);
    }
}

// Catches a guard that makes an ignored signal (velmo under nohup) fatal.
TEST(FatalSignalGuard, LeavesIgnoredSignalsIgnored) {
    std::string dir = support::scratch_directory();
    std::string file = dir + "/secret";
    std::strcpy(guarded_file, file.c_str());
    support::spill(file, "secret");
    int status = in_child([] {
        std::signal(SIGHUP, SIG_IGN);
        FatalSignalGuard guard(remove_guarded_file);
        kill(getpid(), SIGHUP);
        _exit(5);
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 5);
    EXPECT_TRUE(std::filesystem::exists(file));
}

// Catches a guard whose cleanup still runs after it has gone out of scope.
TEST(FatalSignalGuard, RestoresTheEarlierHandling) {
    std::string dir = support::scratch_directory();
    std::string file = dir + "/secret";
    std::strcpy(guarded_file, file.c_str());
    support::spill(file, "secret");
    int status = in_child([] {
        { FatalSignalGuard guard(remove_guarded_file); }
        kill(getpid(), SIGTERM);
        _exit(0);
    });
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_TRUE(std::filesystem::exists(file));
}

// Catches a signal that interrupts a secret file's bookkeeping instead of waiting for it.
TEST(FatalSignalBlock, HoldsSignalsBackUntilItEnds) {
    std::string dir = support::scratch_directory();
    std::string file = dir + "/secret";
    std::string reached = dir + "/reached";
    std::strcpy(guarded_file, file.c_str());
    int status = in_child([&] {
        FatalSignalGuard guard(remove_guarded_file);
        {
            FatalSignalBlock block;
            kill(getpid(), SIGTERM);
            support::spill(file, "written while the signal waited");
            support::spill(reached, "");
        }
        _exit(0);
    });
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_TRUE(std::filesystem::exists(reached));
    EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace velmo
