#pragma once

#include <string>

#include "state/Export.h"

// Error events of work whose own answer goes to the server first (a task's result): kept until
// the guard thread's next pass sends them, in order. Callable from any thread.

// Keeps `info` for one "QuorvaneAppError" event; beyond a small bound the event is dropped. The
// caller logs what happened, at the level it is.
SG_EXPORT void DeferAppError(const std::string& info);

// Sends every kept event and forgets it.
SG_EXPORT void ReportDeferredErrorEvents();
