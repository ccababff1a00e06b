#pragma once

#include <string>

namespace sgtest {

// The test process that runs one test for an isolating parent writes how it ended to the file
// this variable names.
constexpr char kOutcomeFileVariable[] = "SELFGUARD_TEST_OUTCOME";

enum class Verdict { PASSED, SKIPPED, FAILED };

struct TestOutcome {
    Verdict verdict = Verdict::FAILED;
    // Where and why the test skipped itself, as gtest prints it.
    std::string skipReasons;
};

// In the process the parent started: report the test's end to the file the parent named. The
// variable is taken out of the environment, so processes started from here never write it.
void ReportOutcomeWhenAsked();

// What gtest prints before a test's name at its end: "[       OK ] " and the like.
const char* LabelOf(Verdict verdict);

// False when the file holds no outcome: the test process ended before its test did.
bool ReadOutcome(const std::string& path, TestOutcome& outcome);

}  // namespace sgtest
