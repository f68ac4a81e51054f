#include <cstdio>
#include <cstring>
#include <exception>

#include "platform/errors.h"
#include "session/session.h"

/// The program velmo: "-debug" as the first argument turns debug output on;
/// every other argument is ignored.
int main(int argc, char** argv) {
    const bool debug = argc > 1 && std::strcmp(argv[1], "-debug") == 0;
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
