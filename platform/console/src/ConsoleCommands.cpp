#include "ConsoleCommands.h"

#include <json/json.h>

#include <cctype>
#include <sstream>

#include "AlgorithmUtil.h"
#include "ConsoleProtocol.h"

namespace console {

namespace {

using zyn::ConsoleChannel;
using zyn::ConsoleMessage;

constexpr char kPluginName[] = "quorvane";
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

std::string Trim(const std::string& text)
{
    const std::size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) {
        return std::string();
    }
    const std::size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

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
    const std::string trimmed = Trim(text);
    const std::size_t space = trimmed.find_first_of(" \t");
    head = trimmed.substr(0, space);
    rest = space == std::string::npos ? std::string() : Trim(trimmed.substr(space));
}

bool IsDecimal(const std::string& text)
{
    if (text.empty()) {
        return false;
    }
    for (char c : text) {
        if (std::isdigit(static_cast<unsigned char>(c)) == 0) {
            return false;
        }
    }
    return true;
}

std::string Compact(const Json::Value& value)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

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
    if (first == std::string::npos || first == last || first == 0) {
        return false;
    }
    const std::string count = entry.substr(last + 1);
    if (!IsDecimal(count) || count.size() > 9) {
        return false;
    }
    plugin["pluginName"] = entry.substr(0, first);
    plugin["path"] = entry.substr(first + 1, last - first - 1);
    plugin["count"] = std::stoi(count);
    return true;
}

}  // namespace

struct CConsoleCommands::Command {
    const char* name;
    const char* usage;
    CommandOutcome (CConsoleCommands::*handle)(const Words& words, const std::string& rest);
};

const CConsoleCommands::Command CConsoleCommands::kCommands[] = {
    {"protect", "protect on|off          switch protection through the plugin configuration",
     &CConsoleCommands::Protect},
    {"install",
     "install [--no-kernel-gray] [--version=V]   install task (kernelGray true unless told)",
     &CConsoleCommands::Install},
    {"uninstall", "uninstall               uninstall task", &CConsoleCommands::Uninstall},
    {"force-uninstall", "force-uninstall         forced uninstall task",
     &CConsoleCommands::ForceUninstall},
    {"mode", "mode [N]                client configuration, self_guard_mode N (none: absent)",
     &CConsoleCommands::Mode},
    {"plugins", "plugins NAME:PATH:COUNT...   plugin list; resets their launch counts",
     &CConsoleCommands::Plugins},
    {"reset-counts", "reset-counts            send the last plugin list again",
     &CConsoleCommands::ResetCounts},
    {"network", "network down|up [N]     local network notification, N times",
     &CConsoleCommands::Network},
    {"login", "login                   local login response", &CConsoleCommands::Login},
    {"shutdown", "shutdown                ask the agent to stop", &CConsoleCommands::Shutdown},
    {"send", "send NAME [BODY]        any server message", &CConsoleCommands::SendServer},
    {"send-local", "send-local NAME [BODY]  any local message", &CConsoleCommands::SendLocal},
    {"agents", "agents                  how many agents are connected", &CConsoleCommands::Agents},
    {"help", "help                    this list", &CConsoleCommands::Help},
    {"quit", "quit                    stop the console", &CConsoleCommands::Quit},
};

CommandOutcome CConsoleCommands::Parse(const std::string& line)
{
    std::string name;
    std::string rest;
    Behead(line, name, rest);
    for (const Command& command : kCommands) {
        if (name == command.name) {
            return (this->*command.handle)(Split(rest), rest);
        }
    }
    return Refused(name.empty() ? "no command; try help"
                                : "unknown command " + name + "; try help");
}

std::string CConsoleCommands::Usage()
{
    std::string usage;
    for (const Command& command : kCommands) {
        usage += std::string("  ") + command.usage + "\n";
    }
    return usage;
}

std::string CConsoleCommands::NextTraceId()
{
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
    body["config"]["sec_guard_enabled"] = on ? kSwitchOn : kSwitchOff;
    return Sending(
        std::string("protection ") + (on ? "on" : "off"),
        {{kPluginClientConfigMsg, Compact(body), NextTraceId(), ConsoleChannel::SERVER}});
}

CommandOutcome CConsoleCommands::Install(const Words& words, const std::string&)
{
    bool kernelGray = true;
    std::string version = kDefaultDriverVersion;
    for (const std::string& word : words) {
        if (word == kNoKernelGray || word == kKernelGray) {
            kernelGray = word == kKernelGray;
        } else if (word.compare(0, sizeof kVersionOption - 1, kVersionOption) == 0) {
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

    const std::string traceId = NextTraceId();
    const std::string index = std::to_string(m_nLastCommand);
    const std::string taskId = kTaskPrefix + index;
    Json::Value body(Json::objectValue);
    body["check"] = kCheckFamily;
    body["cmd_idx"] = index;
    body["view_type"] = kTaskKind;
    body["view_object"] = taskId;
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
    Json::Value body(Json::objectValue);
    body["client_conf"] = Json::Value(Json::objectValue);
    if (!words.empty()) {
        body["client_conf"]["self_guard_mode"] = words[0];
    }
    const std::string what =
        words.empty() ? "client configuration without a mode" : "client mode " + words[0];
    return Sending(what,
                   {{kPushClientConfMsg, Compact(body), NextTraceId(), ConsoleChannel::SERVER}});
}

CommandOutcome CConsoleCommands::Plugins(const Words& words, const std::string&)
{
    if (words.empty()) {
        return Refused("usage: plugins NAME:PATH:COUNT...");
    }
    Json::Value plugins(Json::arrayValue);
    for (const std::string& word : words) {
        Json::Value plugin(Json::objectValue);
        if (!ParsePluginEntry(word, plugin)) {
            return Refused("not NAME:PATH:COUNT: " + word);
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
    const bool shapeOk = (words.size() == 1 || words.size() == 2) &&
                         (words[0] == "down" || words[0] == "up") &&
                         (words.size() == 1 || (IsDecimal(words[1]) && words[1].size() < 4));
    const unsigned long times = shapeOk && words.size() == 2 ? std::stoul(words[1]) : 1;
    if (!shapeOk || times == 0 || times > kMaxRepeats) {
        return Refused("usage: network down|up [N], N from 1 to 100");
    }
    Json::Value body(Json::objectValue);
    body["network_connect"] = words[0] == "down" ? kNetworkLost : kNetworkConnected;
    std::vector<ConsoleMessage> messages;
    for (unsigned long sent = 0; sent < times; ++sent) {
        messages.push_back(
            {kNetworkNotifyMsg, Compact(body), NextTraceId(), ConsoleChannel::LOCAL});
    }
    return Sending("network " + words[0] + " x" + std::to_string(times), std::move(messages));
}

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

CommandOutcome CConsoleCommands::Help(const Words&, const std::string&)
{
    return Only(CommandOutcome::HELP);
}

CommandOutcome CConsoleCommands::Agents(const Words&, const std::string&)
{
    return Only(CommandOutcome::AGENTS);
}

CommandOutcome CConsoleCommands::Quit(const Words&, const std::string&)
{
    return Only(CommandOutcome::QUIT);
}

}  // namespace console
