#pragma once

#include "StopEvent.h"
#include "state/Export.h"

// The guard thread's start-up waits. Both end at once when `stop` is requested.

// Blocks until the server's client configuration arrived and no longer holds protection off;
// false when a stop came first.
SG_EXPORT bool WaitSelfGaurdModeInClientConfig(zyn::CStopEvent& stop);

// Removes old driver builds (or the driver itself when a forced removal was asked for),
// retrying every 12 hours until that succeeds: 0 then; the last attempt's code when a stop
// ended the retries.
SG_EXPORT unsigned LoopToUninstallQuorvane(zyn::CStopEvent& stop);
