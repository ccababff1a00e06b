/*
 * Reads the command line into a BenchOptions and answers the runs that do not measure. A caller
 * parses first, looks at the action, and for anything but MEASURE returns what AnswerUsage gives
 * as its exit status.
 */
#include "BenchOptions.h"

#include <cstdio>
#include <cstring>

namespace sgbench {
namespace {

constexpr char kLogOption[] = "--log";
constexpr char kHelpOption[] = "--help";
constexpr int kUsageError = 2;

// The program's own name, as a person typed it without its directory.
const char* ProgramName(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    // "/opt/bench" gives "bench"; a path without a slash is given back as it is.
    return slash != nullptr ? slash + 1 : path;
}

}  // namespace

BenchOptions ParseBenchOptions(int argc, char** argv)
{
    BenchOptions options;
    for (int index = 1; index < argc; ++index) {
        if (std::strcmp(argv[index], kLogOption) == 0) {
            options.showLog = true;
        } else if (std::strcmp(argv[index], kHelpOption) == 0) {
            // Parsing goes on after --help, so an unknown option behind it still turns the run
            // into MISUSED.
            options.action = BenchOptions::HELP;
        } else {
            std::fprintf(stderr, "%s: unknown option %s\n", ProgramName(argv[0]), argv[index]);
            options.action = BenchOptions::MISUSED;
            return options;
        }
    }
    return options;
}

int AnswerUsage(const BenchOptions& options, const char* program, const char* measures)
{
    std::FILE* out = options.action == BenchOptions::HELP ? stdout : stderr;
    std::fprintf(out,
                 "usage: %s [--log] [--help]\n"
                 "%s\n"
                 "Prints its table of figures beside their goals first; the module's log lines\n"
                 "of the run are held back and shown after the table only with --log.\n",
                 ProgramName(program), measures);
    return options.action == BenchOptions::HELP ? 0 : kUsageError;
}

}  // namespace sgbench
