/*
 * Turns one typed command line into a CommandOutcome: a refusal with its reason, a set of messages
 * to send, or a bare kind such as HELP or QUIT. Nothing is sent here; the caller acts on the
 * outcome. Parse splits off the first word, looks it up in kCommands and calls that row's handler,
 * which checks its words first and only then builds the message bodies. Handlers share two pieces
 * of state: the number of the last message, which goes into its trace id, and the last plugin
 * list, which reset-counts sends again. A caller that carries on an earlier numbering has to call
 * ContinueAfter before the next Parse, because numbers are taken while a command is parsed.
 */
#include "ConsoleCommands.h"

#include <json/json.h>

#include <cctype>
#include <sstream>

#include "AlgorithmUtil.h"
#include "ConsoleNames.h"
#include "ConsoleProtocol.h"

namespace console {

namespace {

using zyn::ConsoleChannel;
using zyn::ConsoleMessage;

constexpr char kPluginName[] = "quorvane";
// The switch travels in the plugin configuration as a string, not as a JSON boolean or number.
constexpr char kSwitchOn[] = "1";
constexpr char kSwitchOff[] = "0";
constexpr char kCheckFamily[] = "rtap";
constexpr char kTaskKind[] = "--quorvane-config";
constexpr char kInstall[] = "install";
constexpr char kUninstall[] = "uninstall";
constexpr char kForceUninstall[] = "force_uninstall";
constexpr char kDefaultDriverVersion[] = "1.0.0";
constexpr char kNoKernelGray[] = "--no-kernel-gray";
constexpr char kKernelGray[] = "--kernel-gray";
constexpr char kVersionOption[] = "--version=";
constexpr char kTaskPrefix[] = "task-";
constexpr char kTracePrefix[] = "console-";
constexpr char kEmptyBody[] = "{}";
constexpr char kPluginSeparator = ':';
constexpr int kNetworkLost = 0;
constexpr int kNetworkConnected = 1;
constexpr unsigned long kMaxRepeats = 100;
// A client mode is a long; more digits than this are no mode the module could read.
constexpr std::size_t kMaxModeDigits = 18;
// How much of a word a refusal shows: a refusal is no echo of what was sent.
constexpr std::size_t kShownWordBytes = 40;

// Blank text needs the early return: without it, begin would be npos and substr would throw.
std::string Trim(const std::string& text)
{
    const std::size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) {
        return std::string();
    }
    const std::size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

// Runs of white space count as one separator, so no word is ever empty. There is no quoting: an
// argument that holds a space becomes two words.
CConsoleCommands::Words Split(const std::string& text)
{
    CConsoleCommands::Words words;
    std::istringstream in(text);
    for (std::string word; in >> word;) {
        words.push_back(word);
    }
    return words;
}

// The first word and what follows it.
void Behead(const std::string& text, std::string& head, std::string& rest)
{
    // Trimming first means that leading blanks cannot yield an empty head, so head is empty only
    // when the whole text is blank. For "send  NAME {a b}" the head is "send" and the rest is
    // "NAME {a b}", its inner spacing kept.
    const std::string trimmed = Trim(text);
    const std::size_t space = trimmed.find_first_of(" \t");
    head = trimmed.substr(0, space);
    rest = space == std::string::npos ? std::string() : Trim(trimmed.substr(space));
}

// Accepts digits only, with no sign and no blanks, and refuses empty text. It sets no upper limit,
// so callers that convert the text also bound its length, or std::stoi and its relatives could
// throw.
bool IsDecimal(const std::string& text)
{
    if (text.empty()) {
        return false;
    }
    // The cast matters: std::isdigit is undefined for a negative char, which bytes above 127 can
    // be.
    for (char c : text) {
        if (std::isdigit(static_cast<unsigned char>(c)) == 0) {
            return false;
        }
    }
    return true;
}

// An empty indentation makes jsoncpp write everything on one line without padding. The plugin
// entry a:/x:2, for example, ends up as {"plugins":[{"count":2,"path":"/x","pluginName":"a"}]}.
std::string Compact(const Json::Value& value)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

// Optionally signed decimal digits.
bool IsInteger(const std::string& text)
{
    // The sign is not counted as a digit: "-12" has one sign and two digits and passes, while a
    // lone "-" fails because nothing follows the sign. Eighteen digits always fit a long long, so
    // Mode can call std::stoll on whatever passes here.
    const std::size_t digits = !text.empty() && text[0] == '-' ? 1 : 0;
    return text.size() > digits && text.size() - digits <= kMaxModeDigits &&
           IsDecimal(text.substr(digits));
}

// A word of the command as a refusal shows it: the start of a long one, and no control
// characters.
std::string Shown(const std::string& word)
{
    std::string shown;
    // A word of 50 bytes is shown as its first 40 characters followed by "... (50 bytes)"; one of
    // exactly 40 is shown whole.
    for (char c : word.substr(0, kShownWordBytes)) {
        shown += std::isprint(static_cast<unsigned char>(c)) != 0 ? c : '?';
    }
    if (word.size() > kShownWordBytes) {
        shown += "... (" + std::to_string(word.size()) + " bytes)";
    }
    return shown;
}

// Below the mode's line in the help.
std::string ModeHelp()
{
    return "      N is a bit set; what its values do:\n" + ModeTable();
}

// A refusal carries no messages. Handlers return it before they call NextTraceId, so a mistyped
// command uses up no number.
CommandOutcome Refused(const std::string& why)
{
    CommandOutcome outcome;
    outcome.kind = CommandOutcome::REFUSED;
    outcome.text = why;
    return outcome;
}

CommandOutcome Only(CommandOutcome::Kind kind)
{
    CommandOutcome outcome;
    outcome.kind = kind;
    return outcome;
}

// The text tells the operator what is being sent; the messages keep the order in which the handler
// listed them.
CommandOutcome Sending(const std::string& what, std::vector<ConsoleMessage> messages)
{
    CommandOutcome outcome;
    outcome.kind = CommandOutcome::SEND;
    outcome.text = what;
    outcome.messages = std::move(messages);
    return outcome;
}

// NAME:PATH:COUNT, the path possibly holding colons of its own.
bool ParsePluginEntry(const std::string& entry, Json::Value& plugin)
{
    const std::size_t first = entry.find(kPluginSeparator);
    const std::size_t last = entry.rfind(kPluginSeparator);
    // At least two separators and a non-empty name are required. With a single colon, first and
    // last are the same position, and there would be no path between them.
    if (first == std::string::npos || first == last || first == 0) {
        return false;
    }
    const std::string count = entry.substr(last + 1);
    // Nine digits at most keep the count at or below 999999999, which fits the int that std::stoi
    // returns.
    if (!IsDecimal(count) || count.size() > 9) {
        return false;
    }
    plugin["pluginName"] = entry.substr(0, first);
    // The path is whatever lies between the outermost colons. In a:/opt/x:y:3 they are at 1 and
    // 10, so the path is the 8 characters from position 2, "/opt/x:y", and the count is 3.
    plugin["path"] = entry.substr(first + 1, last - first - 1);
    plugin["count"] = std::stoi(count);
    return true;
}

}  // namespace

// One row of the command table. Every handler gets the arguments twice, as split words and as the
// unsplit rest, because the send commands need a body whose inner spacing is intact.
struct CConsoleCommands::Command {
    const char* name;
    const char* usage;
    CommandOutcome (CConsoleCommands::*handle)(const Words& words, const std::string& rest);
    // What the help adds below the command's line, or nothing.
    std::string (*details)();
};

// Parse and Help both walk this table and take the first row whose name matches, so names have to
// be unique. The order of the rows is the order of the help text. A new command needs a row here
// and a handler with the common signature.
const CConsoleCommands::Command CConsoleCommands::kCommands[] = {
    {"protect", "protect on|off          switch protection through the plugin configuration",
     &CConsoleCommands::Protect, nullptr},
    {"install",
     "install [--no-kernel-gray] [--version=V]   install task (kernelGray true unless told)",
     &CConsoleCommands::Install, nullptr},
    {"uninstall", "uninstall               uninstall task", &CConsoleCommands::Uninstall, nullptr},
    {"force-uninstall", "force-uninstall         forced uninstall task",
     &CConsoleCommands::ForceUninstall, nullptr},
    {"mode",
     "mode [N]                client configuration, self_guard_mode N (a number; none: no mode)",
     &CConsoleCommands::Mode, &ModeHelp},
    {"plugins", "plugins NAME:PATH:COUNT...   plugin list; resets their launch counts",
     &CConsoleCommands::Plugins, nullptr},
    {"reset-counts", "reset-counts            send the last plugin list again",
     &CConsoleCommands::ResetCounts, nullptr},
    {"network", "network down|up [N]     local network notification, N times (1 to 100)",
     &CConsoleCommands::Network, nullptr},
    {"login", "login                   local login response", &CConsoleCommands::Login, nullptr},
    {"shutdown", "shutdown                ask the agent to stop", &CConsoleCommands::Shutdown,
     nullptr},
    {"send", "send NAME [BODY]        any server message, BODY as it stands",
     &CConsoleCommands::SendServer, nullptr},
    {"send-local", "send-local NAME [BODY]  any local message, BODY as it stands",
     &CConsoleCommands::SendLocal, nullptr},
    {"agents", "agents                  how many agents are connected", &CConsoleCommands::Agents,
     nullptr},
    {"help", "help [COMMAND]          this list, or what one command takes",
     &CConsoleCommands::Help, nullptr},
    {"quit", "quit                    stop the console", &CConsoleCommands::Quit, nullptr},
};

CommandOutcome CConsoleCommands::Parse(const std::string& line)
{
    // The length is checked before any splitting, and the refusal is the same text that AskConsole
    // gives on the client's side.
    if (line.size() > kMaxCommandBytes) {
        return Refused(TooLongText());
    }
    std::string name;
    std::string rest;
    Behead(line, name, rest);
    for (const Command& command : kCommands) {
        if (name == command.name) {
            // Names match exactly, including case. The handler is a pointer to member, hence the
            // call through this.
            return (this->*command.handle)(Split(rest), rest);
        }
    }
    return Refused(name.empty() ? "no command; try help"
                                : "unknown command " + Shown(name) + "; try help");
}

std::string CConsoleCommands::UsageOf(const Command& command)
{
    // A row without details adds nothing below its line; the null check is what lets most rows
    // leave the pointer out.
    return std::string("  ") + command.usage + "\n" +
           (command.details != nullptr ? command.details() : std::string());
}

std::string CConsoleCommands::Usage()
{
    std::string usage;
    for (const Command& command : kCommands) {
        usage += UsageOf(command);
    }
    return usage;
}

std::string CConsoleCommands::TooLongText()
{
    return "the command line is longer than the " + std::to_string(kMaxCommandBytes) +
           " bytes a command may have; nothing was sent";
}

// The counter only moves up. At 7, a call with 5 leaves it at 7 and a call with 12 makes the next
// message number 13, so a late or repeated call cannot bring used numbers back.
void CConsoleCommands::ContinueAfter(unsigned int lastCommand)
{
    m_nLastCommand = lastCommand > m_nLastCommand ? lastCommand : m_nLastCommand;
}

// The reverse of NextTraceId: "console-12" gives 12. A foreign prefix, a missing number or
// anything but digits gives 0. Fewer than 10 digits are accepted, so the value fits an unsigned
// int of 32 bits.
unsigned int CConsoleCommands::CommandIndexOf(const std::string& traceId)
{
    const std::string prefix = kTracePrefix;
    const std::string number = traceId.compare(0, prefix.size(), prefix) == 0
                                   ? traceId.substr(prefix.size())
                                   : std::string();
    return IsDecimal(number) && number.size() < 10 ? static_cast<unsigned int>(std::stoul(number))
                                                   : 0;
}

std::string CConsoleCommands::NextTraceId()
{
    // The number is raised before it is used, so m_nLastCommand afterwards holds the number just
    // given out; Check relies on that.
    ++m_nLastCommand;
    return kTracePrefix + std::to_string(m_nLastCommand);
}

CommandOutcome CConsoleCommands::Protect(const Words& words, const std::string&)
{
    if (words.size() != 1 || (words[0] != "on" && words[0] != "off")) {
        return Refused("usage: protect on|off");
    }
    const bool on = words[0] == "on";
    Json::Value body(Json::objectValue);
    body["pluginName"] = kPluginName;
    // Indexing the absent "config" member creates it as an object, so it needs no set-up of its
    // own.
    body["config"]["sec_guard_enabled"] = on ? kSwitchOn : kSwitchOff;
    return Sending(
        std::string("protection ") + (on ? "on" : "off"),
        {{kPluginClientConfigMsg, Compact(body), NextTraceId(), ConsoleChannel::SERVER}});
}

CommandOutcome CConsoleCommands::Install(const Words& words, const std::string&)
{
    bool kernelGray = true;
    std::string version = kDefaultDriverVersion;
    // Options may come in any order, and a later one overrides an earlier one of its kind:
    // "--no-kernel-gray --kernel-gray" ends with kernelGray true.
    for (const std::string& word : words) {
        if (word == kNoKernelGray || word == kKernelGray) {
            kernelGray = word == kKernelGray;
        } else if (word.compare(0, sizeof kVersionOption - 1, kVersionOption) == 0) {
            // The prefix is 10 characters long, so "--version=2.1.0" leaves "2.1.0".
            version = word.substr(sizeof kVersionOption - 1);
        } else {
            return Refused("usage: install [--no-kernel-gray] [--version=V]");
        }
    }
    return Check(kInstall, version, &kernelGray);
}

CommandOutcome CConsoleCommands::Uninstall(const Words& words, const std::string&)
{
    return words.empty() ? Check(kUninstall, std::string(), nullptr) : Refused("usage: uninstall");
}

CommandOutcome CConsoleCommands::ForceUninstall(const Words& words, const std::string&)
{
    return words.empty() ? Check(kForceUninstall, std::string(), nullptr)
                         : Refused("usage: force-uninstall");
}

// Only an install carries a version and kernelGray.
CommandOutcome CConsoleCommands::Check(const std::string& cmdType, const std::string& version,
                                       const bool* kernelGray)
{
    Json::Value command(Json::objectValue);
    command["cmdType"] = cmdType;
    if (kernelGray != nullptr) {
        command["version"] = version;
        command["kernelGray"] = *kernelGray;
    }
    Json::Value param(Json::objectValue);
    param["check_info"][kTaskKind] = command;

    // The trace id has to be taken first, because it advances the counter from which the index is
    // read. If the counter stood at 2, the message gets trace id "console-3", cmd_idx "3" and
    // view_object "task-3", so a result can be matched to its command by any of them.
    const std::string traceId = NextTraceId();
    const std::string index = std::to_string(m_nLastCommand);
    const std::string taskId = kTaskPrefix + index;
    Json::Value body(Json::objectValue);
    body["check"] = kCheckFamily;
    body["cmd_idx"] = index;
    body["view_type"] = kTaskKind;
    body["view_object"] = taskId;
    // The parameters are a JSON document of their own, packed as base64 text inside the outer body
    // rather than nested as an object.
    body["view_param"] = zyn::CAlgorithmUtil::toBase64(Compact(param));
    body["traceId"] = traceId;
    std::string what = cmdType + " as " + taskId + ", cmd " + index;
    if (kernelGray != nullptr) {
        what += std::string(", kernelGray ") + (*kernelGray ? "true" : "false");
    }
    return Sending(what, {{kCheckMsg, Compact(body), traceId, ConsoleChannel::SERVER}});
}

CommandOutcome CConsoleCommands::Mode(const Words& words, const std::string&)
{
    if (words.size() > 1) {
        return Refused("usage: mode [N]");
    }
    // The check has to come before the std::stoll below, which throws on text that is no number.
    if (!words.empty() && !IsInteger(words[0])) {
        return Refused("mode takes a number, and " + Shown(words[0]) + " is none; try help mode");
    }
    Json::Value body(Json::objectValue);
    // The empty object is set explicitly, so that without a mode the body still has a client_conf
    // member.
    body["client_conf"] = Json::Value(Json::objectValue);
    if (!words.empty()) {
        // The mode is sent as the text that was typed, not as a JSON number; the conversion below
        // only serves the description.
        body["client_conf"]["self_guard_mode"] = words[0];
    }
    const std::string what =
        words.empty() ? "client configuration without a mode"
                      : "client mode " + words[0] + " (" + ModeMeaning(std::stoll(words[0])) + ")";
    return Sending(what,
                   {{kPushClientConfMsg, Compact(body), NextTraceId(), ConsoleChannel::SERVER}});
}

CommandOutcome CConsoleCommands::Plugins(const Words& words, const std::string&)
{
    if (words.empty()) {
        return Refused("usage: plugins NAME:PATH:COUNT...");
    }
    Json::Value plugins(Json::arrayValue);
    // One bad entry refuses the whole command. As m_strLastPlugins is set only after the loop, the
    // list remembered from an earlier command survives such a refusal.
    for (const std::string& word : words) {
        Json::Value plugin(Json::objectValue);
        if (!ParsePluginEntry(word, plugin)) {
            return Refused("not NAME:PATH:COUNT: " + Shown(word));
        }
        plugins.append(plugin);
    }
    Json::Value body(Json::objectValue);
    body["plugins"] = plugins;
    m_strLastPlugins = Compact(body);
    return Sending(
        "plugin list of " + std::to_string(words.size()) + ", launch counts reset",
        {{kResetPluginLaunchCountMsg, m_strLastPlugins, NextTraceId(), ConsoleChannel::SERVER}});
}

// Sends the remembered body again word for word, under a new trace id. Only Plugins fills it, so a
// list sent through the raw send command is not remembered.
CommandOutcome CConsoleCommands::ResetCounts(const Words& words, const std::string&)
{
    if (!words.empty()) {
        return Refused("usage: reset-counts");
    }
    if (m_strLastPlugins.empty()) {
        return Refused("no plugin list sent yet; use plugins");
    }
    return Sending("launch counts reset", {{kResetPluginLaunchCountMsg, m_strLastPlugins,
                                            NextTraceId(), ConsoleChannel::SERVER}});
}

CommandOutcome CConsoleCommands::Network(const Words& words, const std::string&)
{
    // The tests run from left to right, so words[0] and words[1] are read only once the size is
    // known to allow it. At most three digits reach std::stoul below.
    const bool shapeOk = (words.size() == 1 || words.size() == 2) &&
                         (words[0] == "down" || words[0] == "up") &&
                         (words.size() == 1 || (IsDecimal(words[1]) && words[1].size() < 4));
    const unsigned long times = shapeOk && words.size() == 2 ? std::stoul(words[1]) : 1;
    // This catches what the shape lets through: 0 and 101 to 999 are refused here, while 1000
    // already failed on its length.
    if (!shapeOk || times == 0 || times > kMaxRepeats) {
        return Refused("usage: network down|up [N], N from 1 to 100");
    }
    Json::Value body(Json::objectValue);
    body["network_connect"] = words[0] == "down" ? kNetworkLost : kNetworkConnected;
    std::vector<ConsoleMessage> messages;
    // Every repeat is a message with a number of its own. With the counter at 7, "network down 3"
    // gives console-8, console-9 and console-10.
    for (unsigned long sent = 0; sent < times; ++sent) {
        messages.push_back(
            {kNetworkNotifyMsg, Compact(body), NextTraceId(), ConsoleChannel::LOCAL});
    }
    return Sending("network " + words[0] + " x" + std::to_string(times), std::move(messages));
}

// Only the chosen branch of the conditional is evaluated, so a refused login takes no number.
// Shutdown works the same way.
CommandOutcome CConsoleCommands::Login(const Words& words, const std::string&)
{
    return words.empty()
               ? Sending("login response",
                         {{kLoginRspMsg, kEmptyBody, NextTraceId(), ConsoleChannel::LOCAL}})
               : Refused("usage: login");
}

CommandOutcome CConsoleCommands::Shutdown(const Words& words, const std::string&)
{
    return words.empty()
               ? Sending("shutdown",
                         {{kAgentShutdownMsg, kEmptyBody, NextTraceId(), ConsoleChannel::SERVER}})
               : Refused("usage: shutdown");
}

CommandOutcome CConsoleCommands::SendServer(const Words&, const std::string& rest)
{
    return Raw(ConsoleChannel::SERVER, rest);
}

CommandOutcome CConsoleCommands::SendLocal(const Words&, const std::string& rest)
{
    return Raw(ConsoleChannel::LOCAL, rest);
}

// Neither the name nor the body is checked: an unknown name, an empty body or a body that is not
// JSON goes into the message unchanged. Only blanks around the two are dropped.
CommandOutcome CConsoleCommands::Raw(ConsoleChannel channel, const std::string& rest)
{
    std::string name;
    std::string body;
    Behead(rest, name, body);
    if (name.empty()) {
        return Refused("usage: send NAME [BODY]");
    }
    return Sending(name, {{name, body, NextTraceId(), channel}});
}

// An unknown command name still gives a HELP outcome, not a refusal, with the full list below the
// complaint. Words after the first are ignored.
CommandOutcome CConsoleCommands::Help(const Words& words, const std::string&)
{
    CommandOutcome outcome = Only(CommandOutcome::HELP);
    outcome.text = Usage();
    if (words.empty()) {
        return outcome;
    }
    for (const Command& command : kCommands) {
        if (words[0] == command.name) {
            outcome.text = UsageOf(command);
            return outcome;
        }
    }
    outcome.text = "no command " + Shown(words[0]) + "; the commands are:\n" + outcome.text;
    return outcome;
}

// The answer is not known here, so the outcome only names the request. Any words after the command
// are ignored, and the same holds for Quit.
CommandOutcome CConsoleCommands::Agents(const Words&, const std::string&)
{
    return Only(CommandOutcome::AGENTS);
}

CommandOutcome CConsoleCommands::Quit(const Words&, const std::string&)
{
    return Only(CommandOutcome::QUIT);
}

}  // namespace console
