/* A floor for velmo's output drain: the same loop, reading standard input in
   blocks of 64 KiB and dropping them until end of file, and nothing else. */
#include <errno.h>
#include <unistd.h>

int main(void) {
    char buffer[65536];
    for (;;) {
        ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
        if (got == 0 || (got < 0 && errno != EINTR)) {
            return 0;
        }
    }
}
