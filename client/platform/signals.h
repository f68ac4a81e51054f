#pragma once

#include <signal.h>

namespace velmo {

/// While one is alive, SIGINT, SIGTERM, SIGHUP, SIGQUIT and SIGPIPE first run
/// `cleanup` (which must be async-signal-safe) and then take their earlier
/// course, normally ending the process as the signal would; signals that were
/// ignored stay ignored. Guards do not nest.
class FatalSignalGuard {
  public:
    explicit FatalSignalGuard(void (*cleanup)() noexcept);
    ~FatalSignalGuard();
    FatalSignalGuard(const FatalSignalGuard&) = delete;
    FatalSignalGuard& operator=(const FatalSignalGuard&) = delete;
};

/// Holds back the signals that FatalSignalGuard handles, in the calling thread,
/// while alive; for updating what a guard's cleanup reads.
class FatalSignalBlock {
  public:
    FatalSignalBlock();
    ~FatalSignalBlock();
    FatalSignalBlock(const FatalSignalBlock&) = delete;
    FatalSignalBlock& operator=(const FatalSignalBlock&) = delete;

  private:
    sigset_t saved_;
};

/// Holds back one signal in the calling thread while alive.
class SignalBlock {
  public:
    explicit SignalBlock(int signal);
    ~SignalBlock();
    SignalBlock(const SignalBlock&) = delete;
    SignalBlock& operator=(const SignalBlock&) = delete;

  private:
    sigset_t saved_;
};

/// While one is alive, Ctrl+C (SIGINT) and Ctrl+\ (SIGQUIT) do not end the
/// process: the first one is noted. A root command runs meanwhile, and only
/// its end tells whether the key came at sudo's question, where it only
/// cancels the question, or while root was at work. Signals that were ignored
/// stay ignored. Does not nest.
class InterruptDeferral {
  public:
    InterruptDeferral();
    /// Puts the earlier handling back; a noted signal is forgotten.
    ~InterruptDeferral();
    InterruptDeferral(const InterruptDeferral&) = delete;
    InterruptDeferral& operator=(const InterruptDeferral&) = delete;

    /// The signal noted so far, or 0.
    int noted() const noexcept;
    /// Puts the earlier handling back and, when a signal was noted, raises it
    /// again, so that it takes its course now (normally ending the process).
    void act_on_it();

  private:
    struct sigaction saved_[2];
    bool active_ = true;
};

}  // namespace velmo
