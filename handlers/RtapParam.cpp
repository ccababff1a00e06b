/*
 * Unwraps a Base64 parameter text layer by layer: decode, parse as a JSON object, step into
 * "check_info", then into "--quorvane-config", and read the command there. The first layer that
 * fails ends the walk with false. Outputs are written along the way, so a false result can leave
 * some of them changed.
 */
#include "handlers/RtapParam.h"

#include "AlgorithmUtil.h"
#include "SelfGuardUtil/MessageJson.h"
#include "SelfGuardUtil/SelfGuardLog.h"
#include "relaunch/PluginLaunchConfig.h"

namespace {

constexpr char kLogSource[] = "SelfGuardCheckMsgHandler";

constexpr char kKeyCheckInfo[] = "check_info";
constexpr char kKeyQuorvaneTask[] = "--quorvane-config";
constexpr char kKeyCmdType[] = "cmdType";
constexpr char kKeyVersion[] = "version";
constexpr char kKeyKernelGray[] = "kernelGray";
constexpr char kInstallCmd[] = "install";

// Only an install carries parameters; other types go to the worker, which refuses the ones it
// does not handle.
bool ReadInstallParams(const Json::Value& command, std::string& version, bool& kernelGray)
{
    // A version that is missing or no string is logged here; the return value depends on
    // kernelGray alone.
    version = GetStringFromJsonObj(command, kKeyVersion);
    const Json::Value* gray = FindJsonMember(command, kKeyKernelGray);
    // Only a JSON true or false passes: 1 or "true" is refused, so asBool below never has to
    // convert.
    if (gray == nullptr || !gray->isBool()) {
        SG_LOG(SG_LOG_ERROR, "can not find kernelGray");
        return false;
    }
    kernelGray = gray->asBool();
    return true;
}

}  // namespace

bool ParseParamJsonMsg(const std::string& param, std::string& cmdType, std::string& version,
                       bool& kernelGray)
{
    if (param.empty()) {
        return false;
    }
    const std::string block = zyn::CAlgorithmUtil::fromBase64(param);
    if (block.empty()) {
        return false;
    }
    Json::Value root;
    if (!ParseJsonObjectMessage(block, root)) {
        SG_LOG(SG_LOG_ERROR, "invaild RTAP param json.");
        return false;
    }
    const Json::Value* checkInfo = FindJsonObject(root, kKeyCheckInfo);
    if (checkInfo == nullptr) {
        SG_LOG(SG_LOG_ERROR, "there is no check_info");
        return false;
    }
    const Json::Value* command = FindJsonObject(*checkInfo, kKeyQuorvaneTask);
    if (command == nullptr) {
        return false;
    }
    cmdType = GetStringFromJsonObj(*command, kKeyCmdType);
    if (cmdType.empty()) {
        return false;
    }
    // For "uninstall" the left side is already true, so version and kernelGray keep the caller's
    // values; for "install" the result is that of ReadInstallParams.
    return cmdType != kInstallCmd || ReadInstallParams(*command, version, kernelGray);
}

std::string GetStringFromJsonObj(const Json::Value& object, const std::string& key)
{
    std::string text;
    if (!GetStringFromJson(object, key, text)) {
        SG_LOG(SG_LOG_ERROR, "can not find string for key %s", key.c_str());
    }
    return text;
}
