#pragma once

#include <string>

// The agent's directories as the host names them; empty while the host has not named them (or
// has no path information), so that callers never build a path in the root of the file system.
std::string GetAgentRootPath();
// Client directory + `fileName` (which begins with "/"); empty without a client directory.
std::string GetAgentClientFilePath(const std::string& fileName);
