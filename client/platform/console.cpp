#include "platform/console.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/errors.h"
#include "platform/signals.h"

namespace velmo {

namespace {

termios saved_terminal;

void restore_terminal() noexcept {
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
}

std::string read_stdin_line() {
    char* buffer = nullptr;
    size_t capacity = 0;
    ssize_t length = getline(&buffer, &capacity, stdin);
    if (length < 0) {
        int err = errno;
        bool failed = std::ferror(stdin) != 0;
        std::free(buffer);
        clearerr(stdin);
        if (failed) {
            throw InputEnded(std::string("read standard input: ") + std::strerror(err));
        }
        throw InputEnded("read standard input: end of file");
    }
    std::string line(buffer, static_cast<size_t>(length));
    std::free(buffer);
    if (!line.empty() && line.back() == '\n') {
        line.pop_back();
    }
    return line;
}

/// Whether stdio holds bytes of standard input that were read ahead (glibc's
/// FILE layout, as gnulib's freadahead reads it).
bool input_read_ahead() {
    return stdin->_IO_read_ptr < stdin->_IO_read_end;
}

/// Waits until standard input or `other` can be read; true for standard input.
bool wait_for_input_or(int other) {
    if (input_read_ahead()) {
        return true;
    }
    pollfd waiting[2] = {{STDIN_FILENO, POLLIN, 0}, {other, POLLIN, 0}};
    while (poll(waiting, 2, -1) < 0) {
        if (errno != EINTR) {
            throw InputEnded(std::string("wait for standard input: ") + std::strerror(errno));
        }
    }
    // Standard input first: what the user typed is acted on before news.
    return waiting[0].revents != 0 || waiting[1].revents == 0;
}

}  // namespace

void print_line(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
}

void print_text(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
}

void flush_console() {
    std::fflush(stdout);
}

std::string read_line(std::string_view prompt) {
    print_text(prompt);
    flush_console();
    return read_stdin_line();
}

std::string read_line_watching(std::string_view prompt, int (*watched)(), bool (*on_news)()) {
    print_text(prompt);
    flush_console();
    while (true) {
        int other = watched();
        if (other < 0 || wait_for_input_or(other)) {
            return read_stdin_line();
        }
        if (on_news()) {
            print_text(prompt);
            flush_console();
        }
    }
}

std::string read_hidden_line(std::string_view prompt) {
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved_terminal) != 0) {
        std::string line = read_line(prompt);
        print_line("");
        return line;
    }
    termios quiet = saved_terminal;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    FatalSignalGuard guard(restore_terminal);
    // Echo goes off before the prompt shows, so that nothing typed after it is
    // ever echoed; what was typed ahead (and echoed) is discarded.
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) {
        throw SystemError("turn off terminal echo", errno);
    }
    std::string line;
    try {
        line = read_line(prompt);
    } catch (...) {
        restore_terminal();
        print_line("");
        flush_console();
        throw;
    }
    restore_terminal();
    print_line("");
    return line;
}

}  // namespace velmo
