#include "platform/console.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/errors.h"
#include "platform/process.h"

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
