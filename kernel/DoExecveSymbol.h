#pragma once

#include <string>

#include "state/Export.h"

// The name of the kernel's exec routine, from the kernel symbol table: the first line in table
// order whose name starts with one of the known prefixes and is not a ".cold" part. Empty when
// nothing matches or the table cannot be read.
SG_EXPORT std::string FindDoExecveSymbol();

// useCache true: the host's cached symbol (possibly empty), without scanning. False: scans,
// and caches a non-empty result for later installs.
SG_EXPORT std::string GetDoExecveSymbol(bool useCache);
