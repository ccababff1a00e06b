#pragma once

#include <string>

#include "state/Export.h"

// Where a relaunch entry's program lies and which version of it is installed.

// The executable to launch for an entry, or empty. The driver's is its image for this kernel,
// and only for the agent executable that installed it; a plugin's is `path` below the agent
// root, refused (logged) when `path` is absolute or uses "..", since the list decides what the
// agent starts as root.
SG_EXPORT std::string GetAndCheckPluginPath(const std::string& path, bool isDriver);

// The plugin's "cur_version" file beside its executable, byte for byte; empty when missing or
// when `path` is refused as above.
SG_EXPORT std::string GetPluginVersion(const std::string& path);

// A plain agent restart without a reboot relaunches nothing: false, `lockPath` left empty.
SG_EXPORT bool IsLaunchPluginAfterBraxellRestart(const std::string& pluginName,
                                                 const std::string& path, std::string& lockPath);
