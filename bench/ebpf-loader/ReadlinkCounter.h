#pragma once

// Counts the process's readlink calls, through readlink defined in this executable in front of
// the C library's own: the module's link reads of /proc/<pid>/exe go through it.

#include <cstdint>

namespace sgbench {

uint64_t ReadlinkCalls();

}  // namespace sgbench
