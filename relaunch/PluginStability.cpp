#include <json/reader.h>
#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <string>

#include "FileUtil.h"
#include "SelfGuardUtil/SelfGuardLog.h"
#include "relaunch/AgentPath.h"
#include "relaunch/LaunchPluginAfterReboot.h"
#include "relaunch/RelaunchFiles.h"

namespace {

constexpr char kLogSource[] = "LaunchPluginAfterReboot";

constexpr std::size_t kPluginRuntimeReadLimit = 10240;
// In the host agent's unit of run time.
constexpr uint64_t kStableRuntime = 720;
constexpr char kKeyVersion[] = "version";
constexpr char kKeyRuntime[] = "runtime";
// The host agent's file may carry comments.
constexpr char kReaderAllowComments[] = "allowComments";

using RuntimeRecords = std::map<std::string, PluginRunTime>;

const Json::Value* FindMember(const Json::Value& object, const std::string& key)
{
    return object.find(key.data(), key.data() + key.size());
}

// The type is tested first: jsoncpp's isUInt64 also admits integral reals such as 720.0.
bool IsUnsignedInteger(const Json::Value& value)
{
    return (value.type() == Json::intValue || value.type() == Json::uintValue) && value.isUInt64();
}

// A member of another shape tells nothing about the plugin and leaves it without a record,
// which makes it unstable.
bool ReadRunTime(const Json::Value& member, PluginRunTime& record)
{
    if (!member.isObject()) {
        return false;
    }
    const Json::Value* version = FindMember(member, kKeyVersion);
    const Json::Value* runtime = FindMember(member, kKeyRuntime);
    if ((version != nullptr && !version->isString()) ||
        (runtime != nullptr && !IsUnsignedInteger(*runtime))) {
        return false;
    }
    record.version = version == nullptr ? std::string() : version->asString();
    record.runtime = runtime == nullptr ? 0 : runtime->asUInt64();
    return true;
}

// Edge: calls into jsoncpp, which throws on input nested beyond its stack limit.
bool ParsePluginRuntime(const std::string& text, RuntimeRecords& records) noexcept
{
    try {
        Json::CharReaderBuilder builder;
        builder[kReaderAllowComments] = true;
        const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        Json::Value root;
        std::string errors;
        if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors) ||
            !root.isObject()) {
            return false;
        }
        for (auto member = root.begin(); member != root.end(); ++member) {
            PluginRunTime record;
            if (ReadRunTime(*member, record)) {
                records[member.name()] = record;
            }
        }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

void CLaunchPluginAfterReboot::InitPluginRuntime()
{
    const std::string path = GetAgentClientFilePath(kPluginRuntimeFile);
    std::string text;
    // Only a regular file is opened: a fifo in its place would block the guard thread.
    if (path.empty() || !zyn::CFileUtil::IsFile(path) ||
        !zyn::CFileUtil::ReadFullFile(path, text, kPluginRuntimeReadLimit) || text.empty()) {
        return;
    }
    RuntimeRecords records;
    if (!ParsePluginRuntime(text, records)) {
        return;
    }
    for (const auto& record : records) {
        m_pluginRuntime[record.first] = record.second;
    }
}

bool CLaunchPluginAfterReboot::IsPluginStable(const std::string& pluginName,
                                              const std::string& version)
{
    // Read once in the life of the object, also when reading failed.
    if (!m_bRuntimeLoaded) {
        InitPluginRuntime();
        m_bRuntimeLoaded = true;
    }
    const auto found = m_pluginRuntime.find(pluginName);
    if (found == m_pluginRuntime.end()) {
        SG_LOG(SG_LOG_ERROR, "can not find plugin %s", pluginName.c_str());
        return false;
    }
    const PluginRunTime& record = found->second;
    if (record.version != version) {
        SG_LOG(SG_LOG_ERROR, "launch plugin version %s is not same as %s", version.c_str(),
               record.version.c_str());
        return false;
    }
    // The figure the judgement rests on, either way; an unstable plugin is reported by the
    // caller.
    SG_LOG(SG_LOG_INFO, "%s run time is %u", pluginName.c_str(),
           static_cast<uint32_t>(record.runtime));
    return record.runtime >= kStableRuntime;
}
