#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace sgfuzz {

// Ends the process with `what` on standard error when `holds` is false; libFuzzer keeps the
// input that got there as a crash.
void Require(bool holds, const std::string& what);

// The tests' fixture and report helpers record a failed check instead of ending anything; a
// fuzz target ends once any of them did.
void RequireNoFixtureFailure();

// What the module sent during one input: every message a JSON object.
void RequireWellFormedSentMessages();
// How many messages of that name the module sent during the input.
std::size_t CountSentMessages(const std::string& name);
// The event reports sent during the input, in order: "type" of each, "kernelMode" required as
// given.
std::vector<std::string> SentEventTypes(const std::string& kernelMode);

}  // namespace sgfuzz
