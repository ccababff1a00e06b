#include "events/ErrorReport.h"

#include <json/value.h>

#include <exception>

#include "MsgTransmit.h"
#include "MtIntf.h"
#include "SelfGuardUtil/SelfGuardLog.h"
#include "SelfGuardUtil/ServerMessage.h"
#include "StringUtil.h"

namespace {

constexpr char kLogSource[] = "ErrorReport";

constexpr char kErrorMessage[] = "T_MSG_QUORVANE_APPERROR";

constexpr char kKeyInfo[] = "info";
constexpr char kKeyLevel[] = "level";
constexpr char kKeySubType[] = "subType";
constexpr char kErrorLevel[] = "error";

constexpr char kAppErrorSubType[] = "QuorvaneAppError";
constexpr char kDriverErrorSubType[] = "QuorvaneDriverError";

constexpr char kLaunchTextBegin[] = "launch ";
constexpr char kLaunchTextMiddle[] = " error code is ";
constexpr char kLaunchCounter[] = "self_guard_error";

// Edge: a call into jsoncpp; an event it cannot render is dropped with a log line.
bool RenderErrorEvent(const std::string& subType, const std::string& info,
                      std::string& text) noexcept
{
    try {
        Json::Value body(Json::objectValue);
        // jsoncpp escapes what it takes for UTF-8 and mangles stray bytes, so the info is made
        // valid before it goes in; the whole text is converted again as the server expects.
        body[kKeyInfo] = zyn::CStringUtil::s2s_utf8(info);
        body[kKeyLevel] = kErrorLevel;
        body[kKeySubType] = subType;
        text = zyn::CStringUtil::s2s_utf8(body.toStyledString());
        return true;
    } catch (const std::exception& error) {
        SG_LOG(SG_LOG_ERROR, "error event not sent: %s", error.what());
        return false;
    }
}

void SendErrorEvent(const std::string& subType, const std::string& info)
{
    CMsgTransmit* channel = GetMsgTransmitInstance();
    if (channel == nullptr) {
        return;
    }
    std::string text;
    if (RenderErrorEvent(subType, info, text)) {
        SendServerMessage(*channel, kErrorMessage, text);
    }
}

}  // namespace

void ReportErrorEvent(const std::string& subType, const std::string& info)
{
    SG_LOG(SG_LOG_ERROR, "%s", info.c_str());
    SendErrorEvent(subType, info);
}

void LogAppSuccess(const std::string& info)
{
    SG_LOG(SG_LOG_INFO, "%s", info.c_str());
    SendAppError(info);
}

void SendAppError(const std::string& info)
{
    SendErrorEvent(kAppErrorSubType, info);
}

void LogAppError(const std::string& info)
{
    ReportErrorEvent(kAppErrorSubType, info);
}

void LogDriverError(const std::string& info)
{
    ReportErrorEvent(kDriverErrorSubType, info);
}

void ReportLaunchError(const std::string& name, SELF_GUARD_ERROR_TYPE type)
{
    const uint32_t code = type;
    const std::string text = kLaunchTextBegin + name + kLaunchTextMiddle + std::to_string(code);
    // Every outcome goes to the server the same way; only a started plugin is no error.
    if (type == LAUNCH_ERR_NONE) {
        LogAppSuccess(text);
    } else {
        LogAppError(text);
    }
    CMtIntf::AddExceptonInfo(kLaunchCounter, code, false, true);
}
