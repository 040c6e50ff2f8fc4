/*
 * Copies the arguments byte for byte, and tests or drains a descriptor with plain POSIX calls.
 */
#ifndef _WIN32
#include <unistd.h>

#include <cerrno>

#include "veltrani/platform/console.hpp"

namespace veltrani::platform {

std::vector<std::string> command_line_utf8(int argc, char** argv) { return {argv, argv + argc}; }

void use_utf8_console() {}

bool is_terminal(int fd) { return ::isatty(fd) == 1; }

void read_until_end_of_input(int fd) {
    char buffer[64];
    for (;;) {
        // Blocks until input arrives, then overwrites it on the next pass; only the end matters.
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        return;  // the end, or a read that failed
    }
}

}  // namespace veltrani::platform
#endif
