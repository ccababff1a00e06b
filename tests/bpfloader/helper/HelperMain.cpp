/*
 * Picks the helper's role from its first argument and hands that mode the arguments after it, so a
 * mode's argv[0] is its own first argument. It also holds the line writer that the modes share.
 */
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "Helper.h"

namespace {

constexpr std::size_t kLineSize = 512;

struct Mode {
    const char* name;
    int (*run)(int argc, char** argv);
};

int Serve(int, char**)
{
    return RunOutsideServer();
}

constexpr Mode kModes[] = {
    {"serve", Serve},
    {"send", SendOneSignal},
    {"storm", RunSignalStorm},
    {"agent", RunLoaderAgent},
};

}  // namespace

void WriteLine(const char* format, ...)
{
    char line[kLineSize];
    va_list arguments;
    va_start(arguments, format);
    const int length = std::vsnprintf(line, sizeof(line) - 1, format, arguments);
    va_end(arguments);
    if (length <= 0) {
        return;
    }
    // The newline takes the place of the terminating null. A text of 600 characters is cut to 510,
    // the newline goes to line[510], and 511 bytes are written.
    const std::size_t size =
        std::min<std::size_t>(static_cast<std::size_t>(length), sizeof(line) - 2);
    line[size] = '\n';
    static_cast<void>(write(STDOUT_FILENO, line, size + 1));
}

int main(int argc, char** argv)
{
    for (const Mode& mode : kModes) {
        if (argc >= 2 && std::strcmp(argv[1], mode.name) == 0) {
            return mode.run(argc - 2, argv + 2);
        }
    }
    std::fprintf(stderr, "usage: %s serve | send ... | storm ... | agent ...\n", argv[0]);
    return kUsageError;
}
