#pragma once

#include <string>

// The name of the kernel's exec routine, from the kernel symbol table: the first line in table
// order whose name starts with one of the known prefixes and is not a ".cold" part. Empty when
// nothing matches or the table cannot be read.
std::string FindDoExecveSymbol();

// useCache true: the host's cached symbol (possibly empty), without scanning. False: scans,
// and caches a non-empty result for later installs.
std::string GetDoExecveSymbol(bool useCache);
