/*
 * Builds the JSON text for one kernel event record and hands it to the host's message channel.
 * KernEventHandler drives the work: it fills in the keys shared by all reports, looks up the
 * record's type in kEventKinds and calls that row's parse method, which adds the type's name and
 * its own keys. A parse method reads the side of the target union that belongs to its event,
 * process for kill and ptrace and file for the others, so method and record type must match. Text
 * taken from the record or from a live process goes through NormalizePath before it enters the
 * report.
 */
#include "events/DriverEventHandler.h"

#include <cstring>
#include <exception>

#include "Config.h"
#include "MsgTransmit.h"
#include "ProcessUtil.h"
#include "SelfGuardUtil/SelfGuardLog.h"
#include "SelfGuardUtil/ServerMessage.h"
#include "StringUtil.h"
#include "TimeUtil.h"

namespace {

constexpr char kLogSource[] = "DriverEventHandler";

constexpr char kEventMessage[] = "T_MSG_QUORVANE_EVENT";

constexpr char kReportVersion[] = "00_11";
constexpr char kKernelModuleMode[] = "ko";
constexpr char kEbpfMode[] = "ebpf";
constexpr char kNoDescription[] = "";

// Some producers hand over object-manager paths: the prefix, then backslash separators.
constexpr char kObjectManagerPrefix[] = "\\??\\";
// sizeof counts the closing NUL, so 5 - 1 gives the 4 characters to strip.
constexpr std::size_t kObjectManagerPrefixLength = sizeof(kObjectManagerPrefix) - 1;
constexpr char kBackslash[] = "\\";
constexpr char kSlash[] = "/";

constexpr char kKeyVersion[] = "version";
constexpr char kKeyCurTime[] = "curTime";
constexpr char kKeyAppVersion[] = "app_version";
constexpr char kKeyKernelMode[] = "kernelMode";
constexpr char kKeyType[] = "type";
constexpr char kKeyDesc[] = "desc";
constexpr char kKeySignal[] = "sig";
constexpr char kKeyDstProcessPid[] = "dstProcessPid";
constexpr char kKeyDstProcessPath[] = "dstProcessPath";
constexpr char kKeyFlags[] = "flags";
constexpr char kKeyLength[] = "length";
constexpr char kKeyMode[] = "mode";
constexpr char kKeyAttr[] = "attr";
constexpr char kKeySrcPath[] = "srcPath";
constexpr char kKeyDstPath[] = "dstPath";

using ParseOperation = void (CDriverEventHandler::*)(Json::Value&, const kernel_event_ex*);

// Ties a record type to its name in the report and to the method that reads its target.
struct EventKind {
    uint32_t type;
    const char* name;
    ParseOperation parse;
};

// A new event type needs a row here as well as its parse method: without the row the record is
// refused as unknown. The methods named here must be public, since the table stands outside the
// class.
constexpr EventKind kEventKinds[] = {
    {EVENT_KILL, "kill", &CDriverEventHandler::ParseKillEvent},
    {EVENT_PTRACE, "ptrace", &CDriverEventHandler::ParsePtraceEvent},
    {EVENT_OPEN, "open", &CDriverEventHandler::ParseOpenEvent},
    {EVENT_TRUNCATE, "truncate", &CDriverEventHandler::ParseTruncateEvent},
    {EVENT_RENAME, "rename", &CDriverEventHandler::ParseRenameEvent},
    {EVENT_UNLINK, "unlink", &CDriverEventHandler::ParseUnlinkEvent},
    {EVENT_LINK, "link", &CDriverEventHandler::ParseLinkEvent},
    {EVENT_CHMOD, "chmod", &CDriverEventHandler::ParseChmodEvent},
    {EVENT_CHATTR, "chattr", &CDriverEventHandler::ParseChattrEvent},
};

// The acting process and its parent are reported alike, each under its own keys.
struct ProcessRole {
    const char* pidKey;
    const char* cmdKey;
    const char* pathKey;
    int32_t kernel_event_ex::*pid;
    char (kernel_event_ex::*path)[KERNEL_EVENT_PATH_LEN];
};

// The member pointers let one loop serve both roles: with the second row, event->*role.pid reads
// parent_pid and the value lands under "srcParentPid".
constexpr ProcessRole kProcessRoles[] = {
    {"srcPid", "srcCmd", "srcProcessPath", &kernel_event_ex::src_pid, &kernel_event_ex::src_path},
    {"srcParentPid", "srcParentCmd", "srcParentPath", &kernel_event_ex::parent_pid,
     &kernel_event_ex::parent_path},
};

const EventKind* FindEventKind(uint32_t type)
{
    for (const EventKind& kind : kEventKinds) {
        if (kind.type == type) {
            return &kind;
        }
    }
    return nullptr;
}

// Goes through the same table as the dispatch, so a name is written in one place only. A type
// without a row gets an empty name, and the key is still there.
void SetEventKind(Json::Value& report, uint32_t type)
{
    const EventKind* kind = FindEventKind(type);
    report[kKeyType] = kind != nullptr ? kind->name : "";
    report[kKeyDesc] = kNoDescription;
}

// Whatever bytes the producer or /proc held, the report must stay valid UTF-8.
std::string NormalizePath(const std::string& text)
{
    std::string path = zyn::CStringUtil::s2s_utf8(text);
    if (zyn::CStringUtil::StartWith(path, kObjectManagerPrefix, false)) {
        path.erase(0, kObjectManagerPrefixLength);
    }
    return zyn::CStringUtil::stringReplace(path, kBackslash, kSlash);
}

std::string CommandLineOf(int pid)
{
    std::string cmdLine;
    if (!zyn::GetProcessUtil()->GetProcessCmdLine(cmdLine, pid)) {
        // A failed call may have left part of a text behind; the caller gets an empty string
        // instead.
        cmdLine.clear();
    }
    return cmdLine;
}

// Empty when the host has no configuration object; the report is still built.
std::string ClientVersion()
{
    std::string version;
    CConfig* config = CSingleton<CConfig>::GetInstance();
    if (config != nullptr) {
        config->GetClientVersion(version);
    }
    return version;
}

// `arg` is read at the width its event type gives it, from the start of the field.
template <typename T>
T ReadArg(const kernel_event_ex* event)
{
    T value;
    // Copying bytes avoids reading the field through a pointer of another type. T must be no wider
    // than the 8 bytes of `arg`. The field shares its storage with path2, so this is meaningless
    // for rename and link, whose second path lies there.
    std::memcpy(&value, &event->target.file.arg, sizeof(value));
    return value;
}

std::string FilePath(const kernel_event_ex* event)
{
    return NormalizePath(KernelEventText(event->target.file.path));
}

std::string SecondFilePath(const kernel_event_ex* event)
{
    return NormalizePath(KernelEventText(event->target.file.path2));
}

bool SendReport(const std::string& text)
{
    CMsgTransmit* channel = GetMsgTransmitInstance();
    if (channel == nullptr) {
        return true;
    }
    return SendServerMessage(*channel, kEventMessage, text);
}

}  // namespace

// Edge: builds the report through jsoncpp, and the guard loop must go on whatever one record
// does to it; nothing escapes.
bool CDriverEventHandler::KernEventHandler(const kernel_event_ex* event, bool kernelMode) noexcept
{
    if (event == nullptr) {
        return false;
    }
    try {
        Json::Value report(Json::objectValue);
        ParseEventCommonInfo(report, event);
        // The record does not say which back-end produced it; the caller does.
        report[kKeyKernelMode] = kernelMode ? kKernelModuleMode : kEbpfMode;
        // Looked up before anything reads the target, because the type alone tells which side of
        // the union is filled.
        const EventKind* kind = FindEventKind(event->type);
        if (kind == nullptr) {
            SG_LOG(SG_LOG_ERROR, "unknown driver event type %d", static_cast<int>(event->type));
            return false;
        }
        (this->*kind->parse)(report, event);
        // Rendered once, so the log line and the message carry the same text.
        const std::string text = report.toStyledString();
        SG_LOG(SG_LOG_VERBOSE, "driver event : %s", text.c_str());
        return SendReport(text);
    } catch (const std::exception& error) {
        SG_LOG(SG_LOG_ERROR, "driver event report failed: %s", error.what());
        return false;
    }
}

void CDriverEventHandler::ParseEventCommonInfo(Json::Value& report, const kernel_event_ex* event)
{
    report[kKeyVersion] = kReportVersion;
    report[kKeyCurTime] = zyn::CTimeUtil::QuickToString(zyn::CTimeUtil::GetCurrentTime());
    report[kKeyAppVersion] = ClientVersion();
    for (const ProcessRole& role : kProcessRoles) {
        // A pid of 0 or below names no process: the number is still reported, but command line and
        // path stay empty, even if the record holds a path.
        const int32_t pid = event->*role.pid;
        const bool known = pid > 0;
        report[role.pidKey] = Json::Int64(pid);
        // The record has no command line, so it is asked for by pid while the report is built; the
        // path below comes from the record and survives the exit of the process. Backslashes in
        // the command line become slashes too.
        report[role.cmdKey] = known ? NormalizePath(CommandLineOf(pid)) : std::string();
        report[role.pathKey] =
            known ? NormalizePath(KernelEventText(event->*role.path)) : std::string();
    }
}

void CDriverEventHandler::ParseKillEvent(Json::Value& report, const kernel_event_ex* event)
{
    SetEventKind(report, EVENT_KILL);
    ParseTargetProcess(report, event);
    report[kKeySignal] = Json::Int(event->target.process.signal);
}

void CDriverEventHandler::ParsePtraceEvent(Json::Value& report, const kernel_event_ex* event)
{
    SetEventKind(report, EVENT_PTRACE);
    ParseTargetProcess(report, event);
}

void CDriverEventHandler::ParseOpenEvent(Json::Value& report, const kernel_event_ex* event)
{
    SetEventKind(report, EVENT_OPEN);
    // Unsigned, so that a set top bit does not turn the flags negative.
    report[kKeyFlags] = Json::UInt(ReadArg<uint32_t>(event));
    report[kKeyDstPath] = FilePath(event);
}

void CDriverEventHandler::ParseTruncateEvent(Json::Value& report, const kernel_event_ex* event)
{
    SetEventKind(report, EVENT_TRUNCATE);
    // Kept at 64 bits, since a file length can exceed what 32 bits hold.
    report[kKeyLength] = Json::UInt64(ReadArg<uint64_t>(event));
    report[kKeyDstPath] = FilePath(event);
}

void CDriverEventHandler::ParseRenameEvent(Json::Value& report, const kernel_event_ex* event)
{
    SetEventKind(report, EVENT_RENAME);
    report[kKeySrcPath] = FilePath(event);
    report[kKeyDstPath] = SecondFilePath(event);
}

void CDriverEventHandler::ParseUnlinkEvent(Json::Value& report, const kernel_event_ex* event)
{
    SetEventKind(report, EVENT_UNLINK);
    report[kKeyDstPath] = FilePath(event);
}

void CDriverEventHandler::ParseLinkEvent(Json::Value& report, const kernel_event_ex* event)
{
    SetEventKind(report, EVENT_LINK);
    report[kKeySrcPath] = FilePath(event);
    report[kKeyDstPath] = SecondFilePath(event);
}

void CDriverEventHandler::ParseChmodEvent(Json::Value& report, const kernel_event_ex* event)
{
    SetEventKind(report, EVENT_CHMOD);
    // Only the first two bytes of the field count. The mode goes out as a plain JSON number, so
    // octal 0755 appears as 493.
    report[kKeyMode] = Json::Int(ReadArg<uint16_t>(event));
    report[kKeyDstPath] = FilePath(event);
}

void CDriverEventHandler::ParseChattrEvent(Json::Value& report, const kernel_event_ex* event)
{
    SetEventKind(report, EVENT_CHATTR);
    report[kKeyAttr] = Json::Int(ReadArg<int32_t>(event));
    report[kKeyDstPath] = FilePath(event);
}

std::string CDriverEventHandler::PathFromPid(int pid, const char* comm)
{
    std::string path;
    if (!zyn::GetProcessUtil()->GetProcessPath(path, pid, true, false)) {
        path.clear();
    }
    // The length is bounded because a name that fills all 16 bytes has no NUL; a null `comm`
    // counts as an empty name.
    const std::string shortName =
        comm != nullptr ? std::string(comm, strnlen(comm, KERNEL_EVENT_COMM_LEN)) : std::string();
    // With the name "nginx", "/usr/sbin/nginx" is kept, while "/usr/bin/bash" means the pid now
    // belongs to another program and "nginx" is returned. An empty name is found in any path, so a
    // path that could be read is then kept.
    if (path.empty() || path.find(shortName) == std::string::npos) {
        return shortName;
    }
    return path;
}

void CDriverEventHandler::ParseTargetProcess(Json::Value& report, const kernel_event_ex* event)
{
    const kernel_event_process_target& target = event->target.process;
    report[kKeyDstProcessPid] = Json::Int64(target.dst_pid);
    // The record holds no path for the target, only its pid and short name, so the path is looked
    // up now and checked against that name.
    report[kKeyDstProcessPath] = NormalizePath(PathFromPid(target.dst_pid, target.dst_comm));
}
