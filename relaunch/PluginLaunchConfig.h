#pragma once

#include <json/value.h>

#include <string>
#include <vector>

#include "state/Export.h"

// One plugin the relaunch after a reboot may start: its name ("quorvane" is the protection
// driver), its executable relative to the agent root, and how many relaunches it gets until
// the server resets its counter.
struct LaunchPluginInfo {
    int count = 0;
    std::string pluginName;
    std::string path;
};

// The entries of a plugin list in array order, duplicates kept. Entries that are not objects
// with a string `pluginName`, a string `path` and an integer `count` are passed over, and so
// are names that cannot name a counter file of their own (see IsPluginCounterName).
SG_EXPORT std::vector<LaunchPluginInfo> ParsePluginLaunchConfig(const std::string& text);

// True, with `out` set, when `object` is an object whose member `key` is a JSON integer that
// fits an int (a number written with a fraction or exponent is not one).
SG_EXPORT bool GetIntFromJson(const Json::Value& object, const std::string& key, int& out);
// True, with `out` set, when `object` is an object whose member `key` is a string.
SG_EXPORT bool GetStringFromJson(const Json::Value& object, const std::string& key,
                                 std::string& out);

// A plugin name names its counter file in the agent's client directory: it must be one
// non-empty path component other than "." and "..", hold no NUL byte (the file name would end
// there and alias another plugin's counter) and differ from the module's own files there.
bool IsPluginCounterName(const std::string& pluginName);
