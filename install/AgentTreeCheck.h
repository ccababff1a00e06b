#pragma once

#include "state/Export.h"

// For an agent running as root: every directory of the agent's tree that exists (its root,
// "bin", the client and configuration directories, the protection install directory) must
// belong to root and be writable by nobody else, or whoever can write there can plant what the
// agent then reads, loads or runs as root. Each one that is not is reported with an error
// event that names it with its owner and mode. True when none was found.
SG_EXPORT bool CheckAgentTree();
