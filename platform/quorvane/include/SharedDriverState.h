#pragma once

#include <string>

#include "SharedDriver.h"

namespace quorvane {

// The shared driver's state file: one "key value" line per item, texts and records in hex.
std::string EncodeSharedState(const SharedDriverState& state);
// False for a text that is not such a file; an empty text is the state of a fresh sandbox.
bool DecodeSharedState(const std::string& text, SharedDriverState& state);

}  // namespace quorvane
