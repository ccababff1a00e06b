/*
 * Turns the outcome of one server task into a JSON report and sends it over the agent's message
 * channel. The report nests three levels: the body identifies the task, its one check entry
 * describes the module, and that entry's one info object carries the command, code and text.
 * CSelfGuardWorker comes here both for a task it refuses when the queue is full and for one it has
 * run, so the code keeps all working data in locals. The system text built at the end is a
 * separate helper, which the worker appends to the error text before reporting.
 */
#include <json/value.h>

#include <string>

#include "Config.h"
#include "MsgTransmit.h"
#include "OSInfo.h"
#include "SelfGuardUtil/OSVersion.h"
#include "SelfGuardUtil/ServerMessage.h"
#include "StringUtil.h"
#include "TimeUtil.h"
#include "worker/SelfGuardWorker.h"

namespace {

constexpr char kTaskResultMessage[] = "T_MSG_PLUGIN_RTAP_RSP_QUORVANE";

constexpr char kKeyExecResult[] = "execresult";
constexpr char kKeyCmdIdx[] = "cmd_idx";
constexpr char kKeyTaskId[] = "task_id";
constexpr char kKeyEndTime[] = "etm";
constexpr char kKeyStartTime[] = "stm";
constexpr char kKeyVersion[] = "version";
constexpr char kKeyOsVersion[] = "os_version";
constexpr char kKeyProVersion[] = "pro_version";
constexpr char kKeyStatus[] = "status";
constexpr char kKeyCheckMsg[] = "check_msg";
constexpr char kKeyModuleId[] = "module_id";
constexpr char kKeyModuleType[] = "module_type";
constexpr char kKeyAction[] = "action";
// Differs from "errMsg" only in case; JSON names are case-sensitive, so the two must not be
// merged.
constexpr char kKeyErrMsgLower[] = "errmsg";
constexpr char kKeyExecTime[] = "exectime";
constexpr char kKeyExecInfo[] = "execinfo";
constexpr char kKeyCmdType[] = "cmdType";
constexpr char kKeyErrCode[] = "errCode";
constexpr char kKeyErrMsg[] = "errMsg";

// Written in the body and in the check entry whatever the error code is.
constexpr int kExecResult = 1;
constexpr int kProVersion = 1;
constexpr int kModuleType = 1;
constexpr int kExecTime = 0;
constexpr char kOsVersion[] = "linux";
// Failed tasks are "success" too: the outcome travels in errCode and errMsg.
constexpr char kStatus[] = "success";
constexpr char kModuleId[] = "quorvane-config";
constexpr char kAction[] = "scan";
constexpr char kUnknownClientVersion[] = "00_00";
constexpr char kTimeFormat[] = "%Y-%m-%d %H:%M:%S";

constexpr char kSysInfoProcessor[] = ",x86,";
constexpr char kSysInfoSeparator[] = ",";

// jsoncpp mangles stray bytes instead of escaping them, so texts are made valid UTF-8 first.
Json::Value JsonText(const std::string& text)
{
    return Json::Value(zyn::CStringUtil::s2s_utf8(text));
}

std::string ClientVersion()
{
    CConfig* config = CSingleton<CConfig>::GetInstance();
    if (config == nullptr) {
        // Stands in only when there is no configuration object; a version that GetClientVersion
        // leaves empty is sent empty.
        return kUnknownClientVersion;
    }
    std::string version;
    config->GetClientVersion(version);
    return version;
}

Json::Value CheckMessage(const std::string& cmdType, SELF_GUARD_ERROR error,
                         const std::string& errorText)
{
    Json::Value info(Json::objectValue);
    info[kKeyCmdType] = JsonText(cmdType);
    // The number goes out negated: a full queue, 130, is sent as -130, while success stays 0.
    info[kKeyErrCode] = -static_cast<Json::Int>(error);
    info[kKeyErrMsg] = JsonText(errorText);

    Json::Value check(Json::objectValue);
    check[kKeyModuleId] = kModuleId;
    check[kKeyExecResult] = kExecResult;
    check[kKeyModuleType] = kModuleType;
    check[kKeyAction] = kAction;
    check[kKeyErrMsgLower] = JsonText(errorText);
    check[kKeyExecTime] = kExecTime;
    // Appending to a member that does not exist yet makes it an array, so execinfo is a list with
    // one object.
    check[kKeyExecInfo].append(info);
    return check;
}

std::string TaskResultBody(const std::string& taskId, const std::string& cmdIdx,
                           const std::string& cmdType, SELF_GUARD_ERROR error,
                           const std::string& errorText)
{
    // One reading of the clock for both times.
    const std::string now =
        zyn::CTimeUtil::FormatTime(zyn::CTimeUtil::GetCurrentTime(), kTimeFormat);
    Json::Value body(Json::objectValue);
    body[kKeyExecResult] = kExecResult;
    body[kKeyCmdIdx] = JsonText(cmdIdx);
    body[kKeyTaskId] = JsonText(taskId);
    // Both times are when the report is built, not when the task ran.
    body[kKeyEndTime] = now;
    body[kKeyStartTime] = now;
    body[kKeyVersion] = JsonText(ClientVersion());
    body[kKeyOsVersion] = kOsVersion;
    body[kKeyProVersion] = kProVersion;
    body[kKeyStatus] = kStatus;
    body[kKeyCheckMsg].append(CheckMessage(cmdType, error, errorText));
    return zyn::CStringUtil::s2s_utf8(body.toStyledString());
}

}  // namespace

void ReportTaskMsg(const std::string& taskId, const std::string& cmdIdx, const std::string& cmdType,
                   SELF_GUARD_ERROR error, const std::string& errorText)
{
    const std::string body = TaskResultBody(taskId, cmdIdx, cmdType, error, errorText);
    CMsgTransmit* channel = GetMsgTransmitInstance();
    // Without a channel the result is dropped; the caller is not told.
    if (channel != nullptr) {
        SendServerMessage(*channel, kTaskResultMessage, body);
    }
}

std::string GetSysInfoString()
{
    std::string osName;
    std::string osVersion;
    std::string release;
    if (!zyn::COSInfo::GetLinuxOSInfo(osName, osVersion) || !OSVersion::GetKernelRelease(release)) {
        return std::string();
    }
    // The leading comma lets the text follow the last error number directly: 2 becomes
    // "2,x86,name,release".
    return kSysInfoProcessor + osName + kSysInfoSeparator + release;
}
