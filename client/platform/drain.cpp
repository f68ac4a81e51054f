/*
 * Drains a piped child's output in the background. start_drain blocks every signal, launches a
 * detached thread running drain, and then restores the mask. drain reads until end of file or an
 * error and feeds the bytes through EventLines, which cuts them into lines and writes at most one
 * event byte per line to the event pipe. drain then closes the descriptors and reaps the child.
 * watch_in_background creates that pipe and returns its read end, while drain_in_background passes
 * no pipe and no mapper, so the bytes are simply discarded.
 */
#include "platform/drain.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <system_error>
#include <thread>

#include "platform/errors.h"

namespace velmo {

namespace {

/// Splits the output into lines ending at "\n" or "\r" and hands each to
/// `event_of`; a longer line than the buffer is judged by its start.
class EventLines {
  public:
    EventLines(int events, LineEvent event_of) : events_(events), event_of_(event_of) {}

    void feed(const char* bytes, size_t count) {
        if (event_of_ == nullptr) {
            return;
        }
        for (size_t i = 0; i < count; ++i) {
            char c = bytes[i];
            if (c == '\n' || c == '\r') {
                finish_line();
            } else if (length_ < sizeof line_) {
                line_[length_++] = c;
            }
        }
    }

    void end(char end_event) {
        if (event_of_ != nullptr) {
            finish_line();
            tell(end_event);
        }
    }

  private:
    void finish_line() {
        // Empty lines produce no event, such as the one between the two bytes of "\r\n".
        if (length_ > 0) {
            tell(event_of_(std::string_view(line_, length_)));
        }
        length_ = 0;
    }

    /// A full or abandoned event pipe is no reason to stop draining.
    void tell(char event) {
        if (event != 0) {
            ssize_t ignored = write(events_, &event, 1);
            (void)ignored;
        }
    }

    int events_;
    LineEvent event_of_;
    char line_[4096];
    size_t length_ = 0;
};

void drain(PipedChild child, int events, LineEvent event_of, char end_event,
           const std::string& pending) {
    EventLines lines(events, event_of);
    lines.feed(pending.data(), pending.size());
    char buffer[65536];
    while (true) {
        ssize_t got = read(child.output, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // End of file and a read error both end the drain in the same way.
        if (got <= 0) {
            break;
        }
        lines.feed(buffer, static_cast<size_t>(got));
    }
    lines.end(end_event);
    close(child.output);
    if (events >= 0) {
        close(events);
    }
    int ignored;
    // Reaping is retried only across interruptions; the exit status is discarded.
    while (waitpid(child.pid, &ignored, 0) < 0 && errno == EINTR) {
    }
}

void start_drain(PipedChild child, int events, LineEvent event_of, char end_event,
                 std::string pending) {
    if (child.input >= 0) {
        close(child.input);
        child.input = -1;
    }
    // The thread takes no signal, so that handlers always run on the main
    // thread, which blocks them around its critical sections.
    sigset_t all;
    sigset_t saved;
    sigfillset(&all);
    // A new thread inherits its creator's signal mask, so the full mask is set only for the
    // thread's creation and then put back on both paths.
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    try {
        std::thread(drain, child, events, event_of, end_event, std::move(pending)).detach();
    } catch (const std::system_error& failure) {
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
        // drain never runs on this path, so the output descriptor it would have closed is closed
        // here.
        close(child.output);
        throw SystemError("start output drain", failure.code().value());
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

}  // namespace

void drain_in_background(PipedChild child) {
    start_drain(child, -1, nullptr, 0, {});
}

int watch_in_background(PipedChild child, std::string pending, LineEvent event_of, char end_event) {
    int events[2];
    if (pipe2(events, O_CLOEXEC | O_NONBLOCK) != 0) {
        int err = errno;
        close(child.output);
        throw SystemError("create event pipe", err);
    }
    try {
        start_drain(child, events[1], event_of, end_event, std::move(pending));
    } catch (...) {
        close(events[0]);
        close(events[1]);
        throw;
    }
    return events[0];
}

}  // namespace velmo
