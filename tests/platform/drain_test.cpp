#include "platform/drain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <set>

#include "platform/child_support.h"
#include "platform/process.h"

namespace velmo {
namespace {

using support::ConsoleCapture;
using support::eventually;
using support::slurp;

/// Waits until this process has no child left, zombies included; any that
/// are left are killed and reaped, so that the next test starts clean.
::testing::AssertionResult no_child_remains(std::chrono::seconds limit = std::chrono::seconds(30)) {
    if (eventually([] { return support::own_children().empty(); }, limit)) {
        return ::testing::AssertionSuccess();
    }
    std::string left;
    for (const auto& child : support::own_children()) {
        left += " " + std::to_string(child.pid) + ":" + child.state;
        kill(child.pid, SIGKILL);
        waitpid(child.pid, nullptr, 0);
    }
    return ::testing::AssertionFailure() << "children left (pid:state):" << left;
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

/// Hands `child` to the drain, watched (news pipe returned) or not (-1).
int hand_over(PipedChild child, bool watched) {
    if (watched) {
        return watch_in_background(child, "", letter_news, 'E');
    }
    drain_in_background(child);
    return -1;
}

const char* kind(bool watched) {
    return watched ? "watch_in_background" : "drain_in_background";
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

/// The threads of this process.
std::set<std::string> threads() {
    std::set<std::string> found;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        found.insert(task.path().filename());
    }
    return found;
}

/// Signals that `thread` of this process does not block, of those a thread
/// can block (glibc keeps two real-time signals for itself).
std::string unblocked_signals(const std::string& thread) {
    std::string status = slurp("/proc/self/task/" + thread + "/status");
    size_t at = status.find("SigBlk:");
    if (at == std::string::npos) {
        return "no SigBlk";
    }
    unsigned long long mask = std::stoull(status.substr(at + 7), nullptr, 16);
    std::string unblocked;
    for (int signal = 1; signal <= SIGRTMAX; ++signal) {
        bool blockable =
            signal != SIGKILL && signal != SIGSTOP && (signal < 32 || signal >= SIGRTMIN);
        if (blockable && !(mask & (1ULL << (signal - 1)))) {
            unblocked += " " + std::to_string(signal);
        }
    }
    return unblocked;
}

// Catches a drain thread that can take a signal, so that one of velmo's
// handlers could run on it in the middle of the main thread's bookkeeping, or
// a caller left with its signals blocked.
TEST(DrainInBackground, ThreadTakesNoSignal) {
    sigset_t original;
    pthread_sigmask(SIG_SETMASK, nullptr, &original);
    for (bool watched : {false, true}) {
        SCOPED_TRACE(kind(watched));
        // A mask of the caller's own, known whatever an earlier test left.
        sigset_t before;
        sigemptyset(&before);
        sigaddset(&before, SIGUSR2);
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        std::set<std::string> earlier = threads();
        PipedChild child = start_piped_shell_command("exec sleep 1000");
        int events = hand_over(child, watched);
        std::vector<std::string> started;
        for (const std::string& thread : threads()) {
            if (!earlier.count(thread)) {
                started.push_back(thread);
            }
        }
        ASSERT_EQ(started.size(), 1u);
        EXPECT_EQ(unblocked_signals(started[0]), "");
        sigset_t after;
        pthread_sigmask(SIG_SETMASK, nullptr, &after);
        EXPECT_TRUE(support::same_signals(before, after));
        signal_child(child.pid, SIGKILL);
        EXPECT_TRUE(no_child_remains());
        if (events >= 0) {
            close(events);
        }
    }
    pthread_sigmask(SIG_SETMASK, &original, nullptr);
}

/// The program that process `pid` runs, "" when it is gone.
std::string program_of(int pid) {
    std::error_code failed;
    std::string program =
        std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", failed);
    return failed ? "" : program;
}

// Catches a drain that forks a process of its own: a copy of velmo, with the
// passwords in its memory, that outlives velmo.
TEST(DrainInBackground, StartsNoProcess) {
    std::string velmo = program_of(getpid());
    ASSERT_FALSE(velmo.empty());
    for (bool watched : {false, true}) {
        SCOPED_TRACE(kind(watched));
        ASSERT_TRUE(no_child_remains());
        std::set<int> earlier;
        for (const auto& process : support::processes()) {
            earlier.insert(process.pid);
        }
        PipedChild child = start_piped_shell_command("echo started; exec sleep 1000");
        int events = hand_over(child, watched);
        std::set<std::string> seen;
        for (int look = 0; look < 20; ++look) {
            for (const auto& process : support::processes()) {
                if (process.pid == child.pid || earlier.count(process.pid)) {
                    continue;
                }
                if (process.parent == getpid() || program_of(process.pid) == velmo) {
                    seen.insert(std::to_string(process.pid) + " (parent " +
                                std::to_string(process.parent) + ")");
                }
            }
            usleep(10000);
        }
        EXPECT_THAT(seen, ::testing::IsEmpty());
        signal_child(child.pid, SIGKILL);
        EXPECT_TRUE(no_child_remains());
        if (events >= 0) {
            close(events);
        }
    }
}

// Catches a drain that keeps the child's pipes open in velmo: the child would
// wait for the end of its input forever, and every tunnel would leave two
// descriptors behind.
TEST(DrainInBackground, ClosesTheChildsPipes) {
    for (bool watched : {false, true}) {
        SCOPED_TRACE(kind(watched));
        PipedChild child = start_piped_shell_command("while read -r line; do :; done; echo xend",
                                                     {.input_pipe = true});
        std::string output = support::descriptor_target("self", child.output);
        std::string input = support::descriptor_target("self", child.input);
        ASSERT_THAT(output, ::testing::StartsWith("pipe:"));
        ASSERT_THAT(input, ::testing::StartsWith("pipe:"));
        int events = hand_over(child, watched);
        EXPECT_TRUE(no_child_remains(std::chrono::seconds(10)))
            << "the child still waits for the end of its input";
        if (watched) {
            EXPECT_EQ(all_news(events), "XE");
            close(events);
        }
        EXPECT_THAT(support::descriptor_targets("self"),
                    ::testing::AllOf(::testing::Not(::testing::Contains(output)),
                                     ::testing::Not(::testing::Contains(input))));
    }
}

// Catches news lost or made up, lines split at the wrong place (\r\n, lone
// \r, an unterminated last line), or no word of the end.
TEST(WatchInBackground, TellsTheNewsOfEachLineAndTheEnd) {
    ConsoleCapture console;
    PipedChild child =
        start_piped_shell_command("printf 'a\\nb\\r\\nxa\\rab\\n\\na\\r\\n'; printf a");
    int events = watch_in_background(child, "", letter_news, 'E');
    EXPECT_EQ(all_news(events), "AXAAE");
    close(events);
    EXPECT_TRUE(no_child_remains());
    EXPECT_EQ(console.finish(), "");
}

struct PendingCase {
    std::string pending;  ///< read from the pipe already, past the marker
    std::string format;   ///< what the child prints after, for printf
    std::string news;
};

// Catches output read already by the monitor (past the marker line) that is
// lost, told after what the pipe brings, or cut into a line of its own where
// the pipe goes on with it.
TEST(WatchInBackground, TellsThePendingOutputFirst) {
    const PendingCase cases[] = {
        {"a\n", "x\\n", "AXE"},
        {"a\nx", "a\\na\\n", "AXAE"},
        {"a", "b\\n", "E"},
        {"a", "", "AE"},
    };
    for (const PendingCase& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.pending) + " then " + c.format);
        PipedChild child = start_piped_shell_command("printf '" + c.format + "'");
        int events = watch_in_background(child, c.pending, letter_news, 'E');
        EXPECT_EQ(all_news(events), c.news);
        close(events);
        EXPECT_TRUE(no_child_remains());
    }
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
        int events = watch_in_background(child, "", letter_news, 'E');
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

}  // namespace
}  // namespace velmo
