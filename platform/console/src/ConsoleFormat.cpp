#include "ConsoleFormat.h"

#include <json/json.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>

#include "ConsoleProtocol.h"

namespace console {

namespace {

constexpr std::size_t kShownBodyLength = 200;
constexpr char kUnknownActor[] = "an unknown process";
constexpr char kCountersKey[] = "counters";
// The agent's own error event: messages its outbox had to drop while the console was away.
constexpr char kOutboxDroppedSubType[] = "OutboxDropped";

using Describer = std::string (*)(const Json::Value& body);

// A member as text whatever its JSON type; empty for objects, arrays and absent members.
std::string Text(const Json::Value& object, const char* key)
{
    const Json::Value& value = object.isObject() ? object[key] : Json::Value::nullSingleton();
    if (value.isString()) {
        return value.asString();
    }
    if (value.isBool()) {
        return value.asBool() ? "true" : "false";
    }
    if (value.isInt64()) {
        return std::to_string(value.asInt64());
    }
    if (value.isUInt64()) {
        return std::to_string(value.asUInt64());
    }
    return std::string();
}

long long Number(const Json::Value& object, const char* key)
{
    const Json::Value& value = object.isObject() ? object[key] : Json::Value::nullSingleton();
    return value.isInt64() ? value.asInt64() : 0;
}

std::string Hex(long long value)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "0x%llx", static_cast<unsigned long long>(value));
    return buffer;
}

std::string Octal(long long value)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04llo", static_cast<unsigned long long>(value));
    return buffer;
}

std::string Actor(const Json::Value& report)
{
    const long long pid = Number(report, "srcPid");
    if (pid <= 0) {
        return kUnknownActor;
    }
    std::string who = Text(report, "srcCmd");
    if (who.empty()) {
        who = Text(report, "srcProcessPath");
    }
    return (who.empty() ? "process" : who) + " (pid " + std::to_string(pid) + ")";
}

std::string TargetProcess(const Json::Value& report)
{
    const std::string path = Text(report, "dstProcessPath");
    return "protected process " + Text(report, "dstProcessPid") + (path.empty() ? "" : " " + path);
}

std::string TargetFile(const Json::Value& report)
{
    return "protected file " + Text(report, "dstPath");
}

std::string Kill(const Json::Value& report)
{
    const long long signal = Number(report, "sig");
    const char* name =
        signal > 0 && signal < NSIG ? sigabbrev_np(static_cast<int>(signal)) : nullptr;
    return "sent signal " + std::to_string(signal) +
           (name != nullptr ? std::string(" (SIG") + name + ")" : std::string()) + " to " +
           TargetProcess(report);
}

std::string Ptrace(const Json::Value& report)
{
    return "tried to ptrace " + TargetProcess(report);
}

std::string Open(const Json::Value& report)
{
    return "tried to open " + TargetFile(report) + " (flags " + Hex(Number(report, "flags")) + ")";
}

std::string Truncate(const Json::Value& report)
{
    return "tried to truncate " + TargetFile(report) + " to " + Text(report, "length") + " bytes";
}

std::string Rename(const Json::Value& report)
{
    return "tried to rename protected file " + Text(report, "srcPath") + " to " +
           Text(report, "dstPath");
}

std::string Unlink(const Json::Value& report)
{
    return "tried to unlink " + TargetFile(report);
}

// The link event's source is the protected file, its destination the new name.
std::string Link(const Json::Value& report)
{
    return "tried to link " + Text(report, "dstPath") + " to protected file " +
           Text(report, "srcPath");
}

std::string Chmod(const Json::Value& report)
{
    return "tried to chmod " + TargetFile(report) + " to mode " + Octal(Number(report, "mode"));
}

std::string Chattr(const Json::Value& report)
{
    return "tried to chattr " + TargetFile(report) + " (attribute " + Hex(Number(report, "attr")) +
           ")";
}

struct EventShape {
    const char* type;
    Describer describe;
};

constexpr EventShape kEventShapes[] = {
    {"kill", &Kill},         {"ptrace", &Ptrace}, {"open", &Open},
    {"truncate", &Truncate}, {"rename", &Rename}, {"unlink", &Unlink},
    {"link", &Link},         {"chmod", &Chmod},   {"chattr", &Chattr},
};

std::string Event(const Json::Value& report)
{
    const std::string type = Text(report, "type");
    for (const EventShape& shape : kEventShapes) {
        if (type == shape.type) {
            return "TAMPER " + type + " [" + Text(report, "kernelMode") + "]: " + Actor(report) +
                   " " + shape.describe(report);
        }
    }
    return "TAMPER of unknown type " + type + ": " + Actor(report);
}

std::string TaskResult(const Json::Value& result)
{
    const Json::Value& check = result["check_msg"];
    const Json::Value& info =
        check.isArray() && !check.empty() ? check[0]["execinfo"] : Json::Value::nullSingleton();
    const Json::Value& outcome =
        info.isArray() && !info.empty() ? info[0] : Json::Value::nullSingleton();
    return "TASK " + Text(outcome, "cmdType") + " " + Text(result, "task_id") + " cmd " +
           Text(result, "cmd_idx") + ": errCode " + Text(outcome, "errCode") + ", " +
           Text(outcome, "errMsg");
}

std::string CheckAck(const Json::Value& ack)
{
    return "ACK cmd " + Text(ack, "cmd_idx") + ": " + Text(ack, "check_result") + " (check_ret " +
           Text(ack, "check_ret") + ")";
}

std::string AppError(const Json::Value& error)
{
    if (Text(error, "subType") == kOutboxDroppedSubType) {
        return "LOST " + Text(error, "info");
    }
    return "ERROR " + Text(error, "subType") + ": " + Text(error, "info");
}

// The module's monitor counters: the value recorded last, and how often it came.
std::string Counters(const Json::Value& counters)
{
    std::string text;
    for (const std::string& key : counters.getMemberNames()) {
        const Json::Value& counter = counters[key];
        text +=
            " " + key + "=" + Text(counter, "value") + " (" + Text(counter, "times") + " times)";
    }
    return text;
}

std::string Health(const Json::Value& values)
{
    std::string line = "HEALTH";
    for (const std::string& key : values.getMemberNames()) {
        if (key != kCountersKey) {
            line += " " + key + "=" + Text(values, key.c_str());
        }
    }
    const Json::Value& counters = values[kCountersKey];
    if (counters.isObject() && !counters.empty()) {
        line += " counters:" + Counters(counters);
    }
    return line;
}

struct MessageShape {
    const char* name;
    Describer describe;
};

constexpr MessageShape kMessageShapes[] = {
    {kEventMsg, &Event},       {kTaskResultMsg, &TaskResult}, {kCheckRspMsg, &CheckAck},
    {kAppErrorMsg, &AppError}, {kAgentHealthMsg, &Health},
};

std::string OneLine(const std::string& text)
{
    std::string line;
    bool blank = false;
    for (char c : text) {
        const bool space = c == '\n' || c == '\r' || c == '\t' || c == ' ';
        if (!space || !blank) {
            line += space ? ' ' : c;
        }
        blank = space;
    }
    return line.size() > kShownBodyLength ? line.substr(0, kShownBodyLength) + "..." : line;
}

std::string Plain(const zyn::ConsoleMessage& message)
{
    const char* channel = message.channel == zyn::ConsoleChannel::LOCAL ? " (local)" : "";
    return message.name + channel + ": " + OneLine(message.body);
}

bool ParseObject(const std::string& body, Json::Value& root)
{
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    return reader->parse(body.data(), body.data() + body.size(), &root, &errors) && root.isObject();
}

}  // namespace

// Edge: calls into jsoncpp, whose reader throws on a nesting beyond its limit.
std::string DescribeMessage(const zyn::ConsoleMessage& message) noexcept
{
    try {
        for (const MessageShape& shape : kMessageShapes) {
            Json::Value body;
            if (message.name == shape.name && ParseObject(message.body, body)) {
                return shape.describe(body);
            }
        }
        return Plain(message);
    } catch (const std::exception& error) {
        return message.name + ": not shown (" + error.what() + ")";
    }
}

}  // namespace console
