#pragma once

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

namespace console {

constexpr int kToolUsageError = 2;
constexpr char kToolHelpOption[] = "--help";

// The entry the console's single-mode tools share: --help anywhere prints the usage on standard
// output and succeeds, arguments that do not parse print it on standard error and end with 2,
// and an exception ends the run with its text under the tool's name.
template <typename Options>
int RunTool(const char* name, int argc, char** argv, void (*printUsage)(std::FILE*),
            bool (*parse)(const std::vector<std::string>&, Options&), int (*run)(const Options&))
{
    try {
        const std::vector<std::string> args(argv + 1, argv + argc);
        if (std::find(args.begin(), args.end(), kToolHelpOption) != args.end()) {
            printUsage(stdout);
            return 0;
        }
        Options options;
        if (!parse(args, options)) {
            printUsage(stderr);
            return kToolUsageError;
        }
        return run(options);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: %s\n", name, error.what());
        return 1;
    }
}

}  // namespace console
