#include "platform/signals.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <vector>

#include "platform/child_support.h"
#include "platform/process.h"

namespace velmo {
namespace {

using support::ChildRun;
using support::exited;
using support::in_child;
using support::killed_by;
using support::tell;

char guarded_file[256];
void remove_guarded_file() noexcept {
    unlink(guarded_file);
}

/// A scratch file that remove_guarded_file removes.
std::string guarded(const std::string& dir, const std::string& name) {
    std::string file = dir + "/" + name;
    std::strcpy(guarded_file, file.c_str());
    support::spill(file, "secret");
    return file;
}

// Catches a guard that leaves its secret behind or keeps the process alive on a signal.
TEST(FatalSignalGuard, CleansUpAndEndsAsTheSignalWould) {
    std::string dir = support::scratch_directory();
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
        std::string file = guarded(dir, "secret-" + std::to_string(signal));
        ChildRun run = in_child([signal](int) {
            FatalSignalGuard guard(remove_guarded_file);
            kill(getpid(), signal);
            _exit(0);
        });
        EXPECT_EQ(run.ending, killed_by(signal));
        EXPECT_FALSE(std::filesystem::exists(file)) << strsignal(signal);
    }
}

// Catches a guard that makes an ignored signal (velmo under nohup) fatal.
TEST(FatalSignalGuard, LeavesIgnoredSignalsIgnored) {
    std::string dir = support::scratch_directory();
    std::string file = guarded(dir, "secret");
    ChildRun run = in_child([](int) {
        std::signal(SIGHUP, SIG_IGN);
        FatalSignalGuard guard(remove_guarded_file);
        kill(getpid(), SIGHUP);
        _exit(5);
    });
    EXPECT_EQ(run.ending, exited(5));
    EXPECT_TRUE(std::filesystem::exists(file));
}

// Catches a guard whose cleanup still runs after it has gone out of scope.
TEST(FatalSignalGuard, RestoresTheEarlierHandling) {
    std::string dir = support::scratch_directory();
    std::string file = guarded(dir, "secret");
    ChildRun run = in_child([](int) {
        { FatalSignalGuard guard(remove_guarded_file); }
        kill(getpid(), SIGTERM);
        _exit(0);
    });
    EXPECT_EQ(run.ending, killed_by(SIGTERM));
    EXPECT_TRUE(std::filesystem::exists(file));
}

// Catches a signal that interrupts a secret file's bookkeeping instead of waiting for it.
TEST(FatalSignalBlock, HoldsSignalsBackUntilItEnds) {
    std::string dir = support::scratch_directory();
    std::string file = dir + "/secret";
    std::string reached = dir + "/reached";
    std::strcpy(guarded_file, file.c_str());
    ChildRun run = in_child([&](int) {
        FatalSignalGuard guard(remove_guarded_file);
        {
            FatalSignalBlock block;
            kill(getpid(), SIGTERM);
            support::spill(file, "written while the signal waited");
            support::spill(reached, "");
        }
        _exit(0);
    });
    EXPECT_EQ(run.ending, killed_by(SIGTERM));
    EXPECT_TRUE(std::filesystem::exists(reached));
    EXPECT_FALSE(std::filesystem::exists(file));
}

volatile sig_atomic_t deliveries[3] = {0, 0, 0};
void count_delivery(int signal) {
    int slot = signal == SIGUSR1 ? 1 : 2;
    deliveries[slot] = deliveries[slot] + 1;
}

// Catches a block that lets its signal through, holds back others as well,
// or does not put the mask back as it was (unblocking what was blocked before).
TEST(SignalBlock, HoldsOneSignalBackAndRestoresTheMask) {
    for (bool blocked_before : {false, true}) {
        SCOPED_TRACE(blocked_before ? "blocked before" : "not blocked before");
        ChildRun run = in_child([blocked_before](int report) {
            struct sigaction counting = {};
            counting.sa_handler = count_delivery;
            sigaction(SIGUSR1, &counting, nullptr);
            sigaction(SIGUSR2, &counting, nullptr);
            sigset_t earlier;
            sigemptyset(&earlier);
            if (blocked_before) {
                sigaddset(&earlier, SIGUSR1);
            }
            pthread_sigmask(SIG_SETMASK, &earlier, nullptr);
            {
                SignalBlock block(SIGUSR1);
                kill(getpid(), SIGUSR1);
                kill(getpid(), SIGUSR2);
                tell(report, "inside: SIGUSR1 " + std::to_string(deliveries[1]) + ", SIGUSR2 " +
                                 std::to_string(deliveries[2]));
            }
            sigset_t now;
            pthread_sigmask(SIG_SETMASK, nullptr, &now);
            tell(report, "after: SIGUSR1 " + std::to_string(deliveries[1]) + ", mask as before: " +
                             (support::same_signals(earlier, now) ? "yes" : "no"));
        });
        EXPECT_EQ(run.report, std::string("inside: SIGUSR1 0, SIGUSR2 1\n") + "after: SIGUSR1 " +
                                  (blocked_before ? "0" : "1") + ", mask as before: yes\n");
        EXPECT_EQ(run.ending, exited(0));
    }
}

struct DeferralCase {
    std::vector<int> sent;
    int noted;
};

// Catches Ctrl+C or Ctrl+\ ending velmo while root's command runs, or a later
// key taking the place of the first.
TEST(InterruptDeferral, NotesTheFirstInterruptAndGoesOn) {
    const DeferralCase cases[] = {
        {{}, 0},
        {{SIGINT}, SIGINT},
        {{SIGQUIT}, SIGQUIT},
        {{SIGQUIT, SIGINT, SIGINT}, SIGQUIT},
    };
    for (const DeferralCase& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.sent));
        ChildRun run = in_child([&c](int) {
            InterruptDeferral deferral;
            for (int signal : c.sent) {
                kill(getpid(), signal);
            }
            _exit(deferral.noted());
        });
        EXPECT_EQ(run.ending, exited(c.noted));
    }
}

// Catches a deferral that makes an ignored key count (velmo started in the
// background by a shell, which ignores SIGINT and SIGQUIT there) or end velmo
// once acted on or after it.
TEST(InterruptDeferral, KeepsAnIgnoredSignalIgnored) {
    for (int signal : {SIGINT, SIGQUIT}) {
        SCOPED_TRACE(strsignal(signal));
        ChildRun run = in_child([signal](int report) {
            std::signal(signal, SIG_IGN);
            {
                InterruptDeferral deferral;
                kill(getpid(), signal);
                tell(report, "noted: " + std::to_string(deferral.noted()));
                deferral.act_on_it();
            }
            kill(getpid(), signal);
            _exit(5);
        });
        EXPECT_EQ(run.report, "noted: 0\n");
        EXPECT_EQ(run.ending, exited(5));
    }
}

// Catches a key noted while a root command that never ran waited (sudo's
// question cancelled) ending velmo later, when the deferral is gone or the
// next one acts.
TEST(InterruptDeferral, ForgetsANotedSignalWhenItGoesOutOfScope) {
    for (int signal : {SIGINT, SIGQUIT}) {
        SCOPED_TRACE(strsignal(signal));
        ChildRun run = in_child([signal](int report) {
            {
                InterruptDeferral deferral;
                kill(getpid(), signal);
                tell(report, "noted: " + std::string(deferral.noted() == signal ? "it" : "not it"));
            }
            InterruptDeferral next;
            tell(report, "next notes: " + std::to_string(next.noted()));
            next.act_on_it();
            _exit(5);
        });
        EXPECT_EQ(run.report, "noted: it\nnext notes: 0\n");
        EXPECT_EQ(run.ending, exited(5));
    }
}

// Catches a deferral that leaves its own handling in place once gone, so that
// Ctrl+C at velmo's menu would no longer end it.
TEST(InterruptDeferral, PutsTheEarlierHandlingBackWhenItEnds) {
    for (int signal : {SIGINT, SIGQUIT}) {
        SCOPED_TRACE(strsignal(signal));
        ChildRun run = in_child([signal](int) {
            { InterruptDeferral deferral; }
            kill(getpid(), signal);
            _exit(5);
        });
        EXPECT_EQ(run.ending, killed_by(signal));
    }
}

// Catches a key pressed while root worked that velmo swallows, that skips
// velmo's own cleanup (the guard that removes the passphrase file), or that
// comes back later when none was noted.
TEST(InterruptDeferral, ActOnItRaisesTheNotedSignalIntoTheEarlierHandling) {
    std::string dir = support::scratch_directory();
    for (int signal : {SIGINT, SIGQUIT}) {
        SCOPED_TRACE(strsignal(signal));
        std::string file = guarded(dir, "secret-" + std::to_string(signal));
        ChildRun run = in_child([signal](int report) {
            FatalSignalGuard guard(remove_guarded_file);
            InterruptDeferral deferral;
            kill(getpid(), signal);
            tell(report, "deferred");
            deferral.act_on_it();
            tell(report, "went on");
            _exit(5);
        });
        EXPECT_EQ(run.report, "deferred\n");
        EXPECT_EQ(run.ending, killed_by(signal));
        EXPECT_FALSE(std::filesystem::exists(file));
    }
    std::string file = guarded(dir, "secret");
    ChildRun run = in_child([](int report) {
        FatalSignalGuard guard(remove_guarded_file);
        InterruptDeferral deferral;
        deferral.act_on_it();
        tell(report, "went on");
        // The guard's handling is back.
        kill(getpid(), SIGINT);
        _exit(5);
    });
    EXPECT_EQ(run.report, "went on\n");
    EXPECT_EQ(run.ending, killed_by(SIGINT));
    EXPECT_FALSE(std::filesystem::exists(file));
}

// Catches a wait for root's command that a deferred key cuts short, so that
// velmo goes on (and acts on the key) while root still works, or loses the
// command's status.
TEST(InterruptDeferral, LetsTheCommandRunOnUntilItEnds) {
    std::string dir = support::scratch_directory();
    ChildRun run = in_child([&](int report) {
        InterruptDeferral deferral;
        int status = run_shell_command("sleep 0.1; kill -INT $PPID; sleep 0.1; touch " + dir +
                                       "/ended; exit 3");
        tell(report,
             "status " + std::to_string(status) + ", noted " + std::to_string(deferral.noted()) +
                 ", command ended: " + (std::filesystem::exists(dir + "/ended") ? "yes" : "no"));
        deferral.act_on_it();
        _exit(5);
    });
    EXPECT_EQ(run.report, "status 3, noted " + std::to_string(SIGINT) + ", command ended: yes\n");
    EXPECT_EQ(run.ending, killed_by(SIGINT));
}

}  // namespace
}  // namespace velmo
