#pragma once

namespace agent {

// Exit statuses of the uninstall program.
constexpr int kDriverGone = 0;
constexpr int kDriverStillLoaded = 1;

// The uninstall program's work ("--stopdriver"): unloads the protection driver through the
// module's kernel-module back-end, in a process of its own so a hang in the kernel stays here.
// kDriverGone once no driver is loaded (also when none was).
int RunStopDriver();

}  // namespace agent
