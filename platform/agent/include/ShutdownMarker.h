#pragma once

#include <string>

namespace agent {

// Leaves the orderly-shutdown marker in the client directory, which the module's relaunch after
// a reboot reads (and consumes): its content, never empty, is the stop time in seconds since
// the epoch. Flushed to disk, as a reboot may follow at once.
bool WriteShutdownMarker(const std::string& clientDir);

std::string ShutdownMarkerPath(const std::string& clientDir);

}  // namespace agent
