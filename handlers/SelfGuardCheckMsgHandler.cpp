/*
 * Takes a check message from raw text to a queued task. The text is parsed, its required keys are
 * tested, and messages of another family or view type are dropped without an answer. What remains
 * is acknowledged first; only then are its parameters decoded and the task pushed to the worker.
 * The parsed document is handed from step to step, and the public handler wraps the whole path so
 * that an exception ends as a log line.
 */
#include "handlers/SelfGuardCheckMsgHandler.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <exception>
#include <string>

#include "SelfGuardUtil/SelfGuardLog.h"
#include "SelfGuardUtil/ServerMessage.h"
#include "handlers/JsonHelper.h"
#include "handlers/RtapParam.h"
#include "state/SelfGuardState.h"
#include "worker/SelfGuardWorker.h"

namespace {

constexpr char kLogSource[] = "SelfGuardCheckMsgHandler";

constexpr char kKeyCheck[] = "check";
constexpr char kKeyCmdIdx[] = "cmd_idx";
constexpr char kKeyViewType[] = "view_type";
constexpr char kKeyViewObject[] = "view_object";
constexpr char kKeyViewParam[] = "view_param";
constexpr char kKeyTraceId[] = "traceId";
constexpr char kKeyCheckRet[] = "check_ret";
constexpr char kKeyCheckResult[] = "check_result";

// Every check message names these, as strings.
constexpr const char* kRequiredKeys[] = {kKeyCheck, kKeyCmdIdx, kKeyViewType, kKeyViewObject,
                                         kKeyViewParam};

constexpr char kRtapCheck[] = "rtap";
constexpr char kQuorvaneTask[] = "--quorvane-config";
constexpr char kAcceptedResult[] = "Add Rtap Ok";
constexpr char kForceUninstallCmd[] = "force_uninstall";
constexpr int kCheckRetSuccess = 1;
constexpr int kCheckRetFailure = 0;

// The recursive parser would follow a deeply nested body down the delivery thread's stack;
// the iterative one reads the same grammar in constant stack depth.
constexpr unsigned kCheckParseFlags =
    rapidjson::kParseDefaultFlags | rapidjson::kParseIterativeFlag;

bool WriteString(rapidjson::Writer<rapidjson::StringBuffer>& writer, const std::string& text)
{
    // The length is passed along so that a NUL inside the text is escaped by the writer instead of
    // ending the string.
    return writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

// traceId is left out of the required keys: without it the message is still handled, and the
// acknowledgement goes out with an empty trace id.
bool HasRequiredKeys(const rapidjson::Document& document)
{
    for (const char* key : kRequiredKeys) {
        // An empty string counts as present, so a message with an empty view_param passes here, is
        // acknowledged, and is turned down later by ParseParamJsonMsg.
        if (!CJsonHelper::IsStringMember(document, key)) {
            return false;
        }
    }
    return true;
}

// The worker runs the task later, on the guard thread, and answers it then.
void QueueTask(const rapidjson::Document& document, const std::string& cmdIdx)
{
    SelfGuardRtapMessageInfo task;
    task.taskId = CJsonHelper::GetStringByKey(document, kKeyViewObject);
    task.cmdIdx = cmdIdx;
    std::string version;
    // For a command other than "install" the call leaves kernelGray alone, so the task keeps the
    // value it was constructed with.
    if (!ParseParamJsonMsg(CJsonHelper::GetStringByKey(document, kKeyViewParam), task.cmdType,
                           version, task.kernelGray)) {
        return;
    }
    // The guard thread reacts to the flag whether or not the task finds room in the queue.
    if (task.cmdType == kForceUninstallCmd) {
        // Set before the worker is fetched, so the request stands even when there is no worker to
        // push to.
        SetForceToUninstall();
    }
    CSelfGuardWorker* worker = CSingleton<CSelfGuardWorker>::GetInstance();
    if (worker != nullptr) {
        worker->PushMessage(task);
    }
}

void HandleCheckMessage(const std::string& message)
{
    if (message.empty()) {
        SG_LOG(SG_LOG_ERROR, "CRtapMsgHandler Msg Null");
        return;
    }
    rapidjson::Document document;
    // The length bounds the read, so the text needs no terminator. Anything but whitespace after
    // the root value is a parse error under these flags: "{} {}" is rejected.
    document.Parse<kCheckParseFlags>(message.data(), message.size());
    // The CJsonHelper lookups would find nothing in such a document anyway; testing it here lets
    // the log tell broken JSON from missing keys.
    if (document.HasParseError() || !document.IsObject()) {
        SG_LOG(SG_LOG_ERROR, "invalid json in RTAP msg");
        return;
    }
    if (!HasRequiredKeys(document)) {
        SG_LOG(SG_LOG_ERROR, "rtap message param error");
        return;
    }
    const std::string check = CJsonHelper::GetStringByKey(document, kKeyCheck);
    if (check != kRtapCheck ||
        CJsonHelper::GetStringByKey(document, kKeyViewType) != kQuorvaneTask) {
        return;
    }
    const std::string cmdIdx = CJsonHelper::GetStringByKey(document, kKeyCmdIdx);
    // Acknowledged before the parameters are looked at: the server learns of a refused block
    // only through the missing task result.
    SendCheckRsp(check, cmdIdx, kAcceptedResult, true,
                 CJsonHelper::GetStringByKey(document, kKeyTraceId));
    SG_LOG(SG_LOG_INFO, "get --quorvane-config message, cmd index is %s", cmdIdx.c_str());
    QueueTask(document, cmdIdx);
}

}  // namespace

CSelfGuardCheckMsgHandler::CSelfGuardCheckMsgHandler() = default;

CSelfGuardCheckMsgHandler::~CSelfGuardCheckMsgHandler() = default;

// Edge: called by the host's delivery thread; nothing escapes.
void CSelfGuardCheckMsgHandler::handler(const std::string& message) noexcept
{
    // The method is noexcept, so an exception leaving it would call std::terminate and end the
    // host process. The second catch covers types not derived from std::exception.
    try {
        HandleCheckMessage(message);
    } catch (const std::exception& error) {
        SG_LOG(SG_LOG_ERROR, "check message dropped: %s", error.what());
    } catch (...) {
        SG_LOG(SG_LOG_ERROR, "check message dropped");
    }
}

void SendCheckRsp(const std::string& check, const std::string& cmdIdx,
                  const std::string& checkResult, bool checkRet, const std::string& traceId)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    // The chain stops at the first writer call that fails, and then nothing is sent rather than a
    // cut object. For index "7" and a true checkRet it yields
    // {"cmd_idx":"7","check":"rtap","check_ret":1,"check_result":"Add Rtap Ok"}.
    const bool written =
        writer.StartObject() && writer.Key(kKeyCmdIdx) && WriteString(writer, cmdIdx) &&
        writer.Key(kKeyCheck) && WriteString(writer, check) && writer.Key(kKeyCheckRet) &&
        writer.Int(checkRet ? kCheckRetSuccess : kCheckRetFailure) && writer.Key(kKeyCheckResult) &&
        WriteString(writer, checkResult) && writer.EndObject();
    CMsgTransmit* channel = GetMsgTransmitInstance();
    if (!written || channel == nullptr) {
        return;
    }
    SendServerMessage(*channel, kCheckRspMsg, std::string(buffer.GetString(), buffer.GetSize()),
                      traceId);
}
