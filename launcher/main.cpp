#include <cstdio>
#include <cstring>
#include <exception>

#include "platform/errors.h"
#include "session/session.h"

int main(int argc, char** argv) {
    bool debug = argc > 1 && std::strcmp(argv[1], "-debug") == 0;
    try {
        velmo::run(debug);
    } catch (const velmo::ExitRequest& request) {
        return request.status();
    } catch (const std::exception& failure) {
        std::fflush(stdout);
        std::fprintf(stderr, "velmo: %s\n", failure.what());
        return 1;
    }
    return 0;
}
