#pragma once

#include <string>
#include <vector>

#include "common/main/TestOutcome.h"

namespace sgtest {

// How a test run in a process of its own ended.
struct ChildEnd {
    Verdict verdict = Verdict::FAILED;
    // The skip reasons of a skipped test, or why the process counts as failed beyond what its
    // output says.
    std::string detail;
    // Everything the process wrote to standard output and standard error.
    std::string output;
};

// Runs `test` alone in a new process of this executable, started with `arguments` (this
// process's own command line), in a TMPDIR of its own that is removed once the process has
// ended. The wait is bounded as ctest bounds a test.
ChildEnd RunTestInChild(const std::vector<std::string>& arguments, const std::string& test);

}  // namespace sgtest
