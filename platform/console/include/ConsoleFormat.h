#pragma once

#include <string>

#include "ConsoleWire.h"

namespace console {

// One line a person reads at a glance: a tamper event says who did what to which protected
// process or file; a task result its error code and text; an error event its kind and text (the
// agent's count of messages it had to drop, as a loss); health values their keys and values, and
// the module's counters with their last value and how often they came. Anything else shows its
// name and the start of its body.
std::string DescribeMessage(const zyn::ConsoleMessage& message) noexcept;

}  // namespace console
