#pragma once

#include <cstddef>
#include <string>

namespace sgfuzz {

// Ends the process with `what` on standard error when `holds` is false; libFuzzer keeps the
// input that got there as a crash.
void Require(bool holds, const std::string& what);

// The tests' fixture and report helpers record a failed check instead of ending anything; a
// fuzz target ends once any of them did.
void RequireNoFixtureFailure();

// What the module sent during one input: every message a JSON object, and every event report
// valid UTF-8 whatever bytes its paths and command lines held.
void RequireWellFormedSentMessages();
// How many messages of that name the module sent during the input.
std::size_t CountSentMessages(const std::string& name);

}  // namespace sgfuzz
