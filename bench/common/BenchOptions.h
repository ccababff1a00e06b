#pragma once

// The command line every benchmark takes: --log shows the module's log after the figures,
// --help the usage.

namespace sgbench {

struct BenchOptions {
    enum Action { MEASURE, HELP, MISUSED };
    Action action = MEASURE;
    bool showLog = false;
};

BenchOptions ParseBenchOptions(int argc, char** argv);

// Prints the usage (on standard output for --help, standard error otherwise) and gives the exit
// status of a run that asked for it or misused the options.
int AnswerUsage(const BenchOptions& options, const char* program, const char* measures);

}  // namespace sgbench
