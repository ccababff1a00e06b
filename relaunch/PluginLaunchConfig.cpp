/*
 * Turns the server's JSON plugin list into entries the relaunch can act on. Each element of the
 * array passes typed field reads and a name check before it is kept, so a bad element costs only
 * itself. A text that is empty, malformed or without the array gives an empty result, which
 * UpdateConfig refuses.
 */
#include "relaunch/PluginLaunchConfig.h"

#include "SelfGuardUtil/MessageJson.h"
#include "SelfGuardUtil/SelfGuardLog.h"
#include "relaunch/RelaunchFiles.h"

namespace {

constexpr char kLogSource[] = "LaunchPluginAfterRebootConfig";

constexpr char kKeyPlugins[] = "plugins";
constexpr char kKeyPluginName[] = "pluginName";
constexpr char kKeyPath[] = "path";
constexpr char kKeyCount[] = "count";
// Server lists may carry comments.
constexpr char kCurrentDir[] = ".";
constexpr char kParentDir[] = "..";
constexpr char kPathSeparator = '/';
constexpr char kNul = '\0';

bool ReadEntry(const Json::Value& element, LaunchPluginInfo& info)
{
    // The chain stops at the first field that fails and can leave the entry half filled, so the
    // caller may use it only on true.
    return GetStringFromJson(element, kKeyPluginName, info.pluginName) &&
           GetStringFromJson(element, kKeyPath, info.path) &&
           GetIntFromJson(element, kKeyCount, info.count) && IsPluginCounterName(info.pluginName);
}

}  // namespace

std::vector<LaunchPluginInfo> ParsePluginLaunchConfig(const std::string& text)
{
    std::vector<LaunchPluginInfo> plugins;
    if (text.empty()) {
        return plugins;
    }
    Json::Value root;
    if (!ParseJsonObjectMessage(text, root)) {
        SG_LOG(SG_LOG_ERROR, "pase launch plugin config fail");
        return plugins;
    }
    const Json::Value* list = FindJsonMember(root, kKeyPlugins);
    if (list == nullptr || !list->isArray()) {
        return plugins;
    }
    for (const Json::Value& element : *list) {
        LaunchPluginInfo info;
        if (ReadEntry(element, info)) {
            plugins.push_back(info);
        }
    }
    return plugins;
}

bool GetIntFromJson(const Json::Value& object, const std::string& key, int& out)
{
    const Json::Value* member = FindJsonMember(object, key);
    // The type is tested first: jsoncpp's isInt also admits integral reals such as 3.0.
    const bool integer = member != nullptr &&
                         (member->type() == Json::intValue || member->type() == Json::uintValue);
    // isInt adds the range check: 3000000000 has an integer type but exceeds INT_MAX, so it is
    // refused before asInt is reached.
    if (!integer || !member->isInt()) {
        return false;
    }
    out = member->asInt();
    return true;
}

bool GetStringFromJson(const Json::Value& object, const std::string& key, std::string& out)
{
    const Json::Value* member = FindJsonMember(object, key);
    if (member == nullptr || !member->isString()) {
        return false;
    }
    out = member->asString();
    return true;
}

bool IsPluginCounterName(const std::string& pluginName)
{
    if (pluginName.empty() || pluginName == kCurrentDir || pluginName == kParentDir ||
        pluginName.find(kPathSeparator) != std::string::npos ||
        pluginName.find(kNul) != std::string::npos) {
        return false;
    }
    for (const char* file : kClientDirFiles) {
        // The separator is put in front to give the name the form of the listed files. Without
        // this test a plugin could share a file with the module, and UpdateConfig would delete
        // that file as the plugin's counter.
        if (kPathSeparator + pluginName == file) {
            return false;
        }
    }
    return true;
}
