#pragma once

#include <signal.h>

#include "events/UserModeSignalInfo.h"
#include "state/Export.h"

// Shields the process against signals other processes send it: such a signal is swallowed and
// kept in one process-wide slot for the guard thread to report. Signals the kernel or the
// process itself raises go on to the handler installed before.

// Installs the filter; later calls change nothing. Called by the first successful start of
// protection; the hooks stay for the life of the process.
SG_EXPORT void FilterSigHandler();
// The installed handler. A signal another process sent is captured: a kill or tgkill from
// another process, and every signal whose code a process may choose (sigqueue, a forged timer,
// message queue or asynchronous I/O code), whatever sender it names, unless it is the expiry
// of a POSIX timer this process owns. A kill the process sent itself (the kernel's SIGPIPE
// carries the process's own id) has no effect and is not captured; the kernel's own signals
// (faults, the process's timers) and the process's raise go to the previous handler, or end
// the process when there was none.
SG_EXPORT void HookHandler(int sig, siginfo_t* info, void* context) noexcept;
// Takes the last capture: false when there was none since the last take. Guard thread only.
SG_EXPORT bool FatchKillSignalFromUserMode(UserModeSignalInfo& out);
