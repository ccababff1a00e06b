/*
 * Turns a message into text for a person to read. DescribeMessage finds the message's name in
 * kMessageShapes, parses the body and hands it to that row's describer; tamper events go through a
 * second table, keyed by their type. The describers read fields through Text and Number, which
 * return empty text or 0 for an absent field, so an incomplete report still gives a line. A
 * message with another name, or whose body is no JSON object, is shown as its name and a shortened
 * body. No state is kept between calls.
 */
#include "ConsoleFormat.h"

#include <json/json.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>

#include "ConsoleNames.h"
#include "ConsoleProtocol.h"

namespace console {

namespace {

constexpr std::size_t kShownBodyLength = 200;
constexpr char kUnknownActor[] = "an unknown process";
constexpr char kEbpfMode[] = "ebpf";
constexpr char kOwnCaptureLabel[] = "caught by the agent itself, kernelMode ";
constexpr char kStateKey[] = "self_guard_state";
// An exclusive bound: a state of up to nine digits is looked up, a longer one is shown without a
// meaning.
constexpr std::size_t kMaxStateDigits = 10;
constexpr char kFlagSet[] = "1";

// Health keys that are set ("1") when something is wrong.
struct HealthFlag {
    const char* key;
    const char* meaning;
};

constexpr HealthFlag kHealthFlags[] = {
    {"self_guard_thread_hang", "the guard thread does not advance"},
    {"disable_sp", "service protection is disabled"},
};
constexpr char kCountersKey[] = "counters";
// The agent's own error event: messages its outbox had to drop while the console was away.
constexpr char kOutboxDroppedSubType[] = "OutboxDropped";

using Describer = std::string (*)(const Json::Value& body);

// A member as text whatever its JSON type; empty for objects, arrays and absent members.
std::string Text(const Json::Value& object, const char* key)
{
    // Indexing a const value that is neither an object nor null is an error in jsoncpp, so such
    // values are replaced by null first. An absent member also reads as null and falls through to
    // the empty result.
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
    // Reached only by values above the signed 64-bit range. A number with a fraction, such as 2.5,
    // passes none of the tests and comes out empty.
    if (value.isUInt64()) {
        return std::to_string(value.asUInt64());
    }
    return std::string();
}

// Unlike Text, this converts nothing: a number sent as a string, such as "42", gives 0, just like
// an absent member.
long long Number(const Json::Value& object, const char* key)
{
    const Json::Value& value = object.isObject() ? object[key] : Json::Value::nullSingleton();
    return value.isInt64() ? value.asInt64() : 0;
}

std::string Hex(long long value)
{
    char buffer[32];
    // The value is printed as its unsigned bit pattern: 577 gives 0x241, and -1 gives sixteen f
    // digits. The longest result, 18 characters, fits the buffer.
    std::snprintf(buffer, sizeof buffer, "0x%llx", static_cast<unsigned long long>(value));
    return buffer;
}

std::string Octal(long long value)
{
    char buffer[32];
    // At least four digits, in the usual notation for file modes: 420 gives 0644.
    std::snprintf(buffer, sizeof buffer, "%04llo", static_cast<unsigned long long>(value));
    return buffer;
}

std::string Actor(const Json::Value& report)
{
    const long long pid = Number(report, "srcPid");
    // No usable pid means no known sender, even if the report has a command or a path. Number's 0
    // for an absent field ends up here too.
    if (pid <= 0) {
        return kUnknownActor;
    }
    // The command is preferred over the path, and the bare word "process" stands in when both are
    // empty: "process (pid 42)".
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

// Reads dstPath, so it suits only events whose protected file is the destination. Rename and Link
// name it in srcPath and therefore build their own text.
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

// A describer here returns only the phrase that follows the actor in Event's line, so it begins
// with a verb.
struct EventShape {
    const char* type;
    Describer describe;
};

// An event type without a row is still reported by Event, but without its details.
constexpr EventShape kEventShapes[] = {
    {"kill", &Kill},         {"ptrace", &Ptrace}, {"open", &Open},
    {"truncate", &Truncate}, {"rename", &Rename}, {"unlink", &Unlink},
    {"link", &Link},         {"chmod", &Chmod},   {"chattr", &Chattr},
};

// The agent's own capture of a signal sent to it is reported as an eBPF kill, whichever
// back-end protects; unlike the drivers' records it never names the sender's parent's path.
std::string Source(const Json::Value& report, const std::string& type)
{
    const std::string mode = Text(report, "kernelMode");
    // Text returns empty both for an absent and for an empty member, so isMember is needed to tell
    // them apart: the parent path has to be present and empty.
    const bool ownCapture = type == "kill" && mode == kEbpfMode &&
                            report.isMember("srcParentPath") &&
                            Text(report, "srcParentPath").empty();
    return ownCapture ? kOwnCaptureLabel + mode : mode;
}

// A kill with kernelMode "drv", srcCmd "sh", srcPid 42, sig 9 and dstProcessPid 7 reads "TAMPER
// kill [drv]: sh (pid 42) sent signal 9 (SIGKILL) to protected process 7".
std::string Event(const Json::Value& report)
{
    const std::string type = Text(report, "type");
    for (const EventShape& shape : kEventShapes) {
        if (type == shape.type) {
            return "TAMPER " + type + " [" + Source(report, type) + "]: " + Actor(report) + " " +
                   shape.describe(report);
        }
    }
    return "TAMPER of unknown type " + type + ": " + Actor(report);
}

// A number, and what it means when it means something.
std::string Named(const std::string& number, const std::string& meaning)
{
    return meaning.empty() ? number : number + " (" + meaning + ")";
}

std::string TaskResult(const Json::Value& result)
{
    // Only the first execinfo entry of the first check_msg entry is described. If either array is
    // absent or empty, outcome is null and its fields come out empty, while the task id and
    // command index are still shown.
    const Json::Value& check = result["check_msg"];
    const Json::Value& info =
        check.isArray() && !check.empty() ? check[0]["execinfo"] : Json::Value::nullSingleton();
    const Json::Value& outcome =
        info.isArray() && !info.empty() ? info[0] : Json::Value::nullSingleton();
    const std::string code = Text(outcome, "errCode");
    const std::string meaning =
        outcome["errCode"].isInt64() ? ErrorCodeMeaning(Number(outcome, "errCode")) : "";
    return "TASK " + Text(outcome, "cmdType") + " " + Text(result, "task_id") + " cmd " +
           Text(result, "cmd_idx") + ": errCode " + Named(code, meaning) + ", errMsg \"" +
           Text(outcome, "errMsg") + "\"";
}

std::string CheckAck(const Json::Value& ack)
{
    return "ACK cmd " + Text(ack, "cmd_idx") + ": " + Text(ack, "check_result") + " (check_ret " +
           Text(ack, "check_ret") + ")";
}

std::string AppError(const Json::Value& error)
{
    // Dropped messages get a prefix of their own, so that a gap in the record stands out from
    // ordinary errors.
    if (Text(error, "subType") == kOutboxDroppedSubType) {
        return "LOST " + Text(error, "info");
    }
    return "ERROR " + Text(error, "subType") + ": " + Text(error, "info");
}

// What a health value says, for the keys whose values the module gives a meaning.
std::string HealthMeaning(const std::string& key, const std::string& value)
{
    if (key == kStateKey) {
        // The digit and length tests keep std::stoll from throwing. A negative or non-numeric
        // state gets no meaning and is shown bare.
        return value.find_first_not_of("0123456789") == std::string::npos && !value.empty() &&
                       value.size() < kMaxStateDigits
                   ? StateMeaning(std::stoll(value))
                   : "";
    }
    for (const HealthFlag& flag : kHealthFlags) {
        // The number 1 and the string "1" both match, since Text has made them equal. A JSON true
        // arrives as "true" and does not.
        if (key == flag.key && value == kFlagSet) {
            return flag.meaning;
        }
    }
    return std::string();
}

// The module's monitor counters: the value recorded last, and how often it came.
std::string Counters(const Json::Value& counters)
{
    std::string text;
    for (const std::string& key : counters.getMemberNames()) {
        const Json::Value& counter = counters[key];
        // Each entry starts with a blank, so Health can append the result straight after its
        // label: " hits=3 (2 times)".
        text +=
            " " + key + "=" + Text(counter, "value") + " (" + Text(counter, "times") + " times)";
    }
    return text;
}

std::string Health(const Json::Value& values)
{
    std::string line = "HEALTH";
    for (const std::string& key : values.getMemberNames()) {
        // The counters are an object, which Text would show as empty, so they are left out here
        // and added after the plain values.
        if (key != kCountersKey) {
            const std::string value = Text(values, key.c_str());
            line += " " + key + "=" + Named(value, HealthMeaning(key, value));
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

// The names here decide which bodies are parsed at all. Each describer gets the root object of the
// body.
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
        // Only the first character of a run of white space is kept, and it becomes a blank: "a", a
        // newline, a tab and "b" give "a b". The length limit applies after this, in bytes, so a
        // widely indented body shows more of its content.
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

// Valid JSON that is not an object, such as an array, also gives false, because the describers
// look members up by name.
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
            // The name is compared first, so a body is parsed only for a message that has a
            // describer. When parsing fails, no other row matches and the loop ends in the plain
            // form.
            if (message.name == shape.name && ParseObject(message.body, body)) {
                return shape.describe(body);
            }
        }
        return Plain(message);
    } catch (const std::exception& error) {
        // The body is left out here and only the name and the reason are shown. The function is
        // noexcept, so an exception that got past this handler would end the process.
        return message.name + ": not shown (" + error.what() + ")";
    }
}

}  // namespace console
