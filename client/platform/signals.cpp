#include "platform/signals.h"

#include <array>
#include <csignal>
#include <cstddef>

namespace velmo {

namespace {

/// Signals that end the process unless handled: the ones a guard cleans up on.
constexpr std::array<int, 5> FATAL_SIGNALS = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};
/// The keys of a terminal that end the foreground job.
constexpr std::array<int, 2> INTERRUPTS = {SIGINT, SIGQUIT};

// The destructor clears this, so that a handler running afterwards calls no cleanup.
void (*volatile guard_cleanup)() noexcept = nullptr;
// Uses the same index as FATAL_SIGNALS.
struct sigaction saved_actions[FATAL_SIGNALS.size()];

void on_fatal_signal(int signal) {
    if (auto cleanup = guard_cleanup) {
        cleanup();
    }
    // Hand the signal on to what was there before, normally the default
    // action, which ends the process once this handler returns.
    for (size_t i = 0; i < FATAL_SIGNALS.size(); ++i) {
        if (FATAL_SIGNALS[i] == signal) {
            // Restoring the earlier action first keeps the raise below from coming back into this
            // handler. The signal is blocked while the handler runs, so it waits until the handler
            // returns and then takes the restored action.
            sigaction(signal, &saved_actions[i], nullptr);
        }
    }
    raise(signal);
}

volatile sig_atomic_t noted_interrupt = 0;

void note_interrupt(int signal) {
    if (noted_interrupt == 0) {
        noted_interrupt = signal;
    }
}

}  // namespace

FatalSignalGuard::FatalSignalGuard(void (*cleanup)() noexcept) {
    guard_cleanup = cleanup;
    struct sigaction action = {};
    action.sa_handler = on_fatal_signal;
    sigemptyset(&action.sa_mask);
    // All five signals are masked during the handler, so a second fatal signal cannot start the
    // cleanup again partway through.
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

SignalBlock::SignalBlock(int signal) {
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal);
    pthread_sigmask(SIG_BLOCK, &one, &saved_);
}

SignalBlock::~SignalBlock() {
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

InterruptDeferral::InterruptDeferral() {
    // The value is file-wide, so anything left from an earlier deferral is cleared here.
    noted_interrupt = 0;
    struct sigaction action = {};
    action.sa_handler = note_interrupt;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < INTERRUPTS.size(); ++i) {
        sigaction(INTERRUPTS[i], nullptr, &saved_[i]);
        if (saved_[i].sa_handler != SIG_IGN) {
            sigaction(INTERRUPTS[i], &action, nullptr);
        }
    }
}

InterruptDeferral::~InterruptDeferral() {
    // act_on_it has already restored the actions when active_ is false.
    if (active_) {
        for (size_t i = 0; i < INTERRUPTS.size(); ++i) {
            sigaction(INTERRUPTS[i], &saved_[i], nullptr);
        }
    }
}

int InterruptDeferral::noted() const noexcept {
    return noted_interrupt;
}

void InterruptDeferral::act_on_it() {
    if (!active_) {
        return;
    }
    active_ = false;
    for (size_t i = 0; i < INTERRUPTS.size(); ++i) {
        sigaction(INTERRUPTS[i], &saved_[i], nullptr);
    }
    if (int signal = noted_interrupt) {
        // The value is cleared before the raise, so a handler that returns cannot raise the same
        // signal twice.
        noted_interrupt = 0;
        raise(signal);
    }
}

}  // namespace velmo
