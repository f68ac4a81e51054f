#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>

#include "platform/errors.h"
#include "session/session.h"

namespace {

/// Ctrl+C ends the program as the signal does, after one line on the error
/// stream; whatever a guard of the library restores runs before this.
void on_interrupt(int) {
    static const char message[] = "\nvelmo: interrupted\n";
    ssize_t ignored = write(STDERR_FILENO, message, sizeof message - 1);
    (void)ignored;
    // SA_RESETHAND has put the default action back; the signal, blocked while
    // this runs, ends the process on return.
    raise(SIGINT);
}

void report_interrupts() {
    struct sigaction current = {};
    if (sigaction(SIGINT, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) {
        return;  // started with interrupts ignored: keep it so
    }
    struct sigaction action = {};
    action.sa_handler = on_interrupt;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
}

}  // namespace

/// The program velmo: "-debug" as the first argument turns debug output on;
/// every other argument is ignored.
int main(int argc, char** argv) {
    const bool debug = argc > 1 && std::strcmp(argv[1], "-debug") == 0;
    report_interrupts();
    try {
        velmo::run(debug);
    } catch (const velmo::ExitRequest& request) {
        std::fflush(stdout);
        return request.status();
    } catch (const std::exception& failure) {
        std::fflush(stdout);
        std::fprintf(stderr, "velmo: %s\n", failure.what());
        return 1;
    } catch (...) {
        std::fflush(stdout);
        std::fputs("velmo: unknown failure\n", stderr);
        return 1;
    }
    std::fflush(stdout);
    return 0;
}
