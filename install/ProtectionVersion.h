#pragma once

#include "state/Export.h"

// The protection version the host records while a driver of either back-end runs.
inline constexpr char kSelfGuardDriverVersion[] = "00_11";

// Records the protection driver's version in the host's configuration while either back-end
// runs; otherwise the recorded value stays as it is.
SG_EXPORT void UpdateSelfGuardVersion();
