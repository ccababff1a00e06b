#pragma once

#include <string>

#include "ConsoleWire.h"

namespace console {

// One line a person reads at a glance: a tamper event says who did what to which protected
// process or file; a task result its error code and text; an error event its kind and text;
// health values their keys and values. Anything else shows its name and the start of its body.
std::string DescribeMessage(const zyn::ConsoleMessage& message) noexcept;

}  // namespace console
