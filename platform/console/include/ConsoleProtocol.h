#pragma once

// The messages between a console and an agent, by name: what the module exchanges with its
// management server, and the two the reference agent adds for local runs.

namespace console {

// Server messages the console sends.
constexpr char kPluginClientConfigMsg[] = "T_MSG_PLUGIN_CLIENT_CONFIG";
constexpr char kCheckMsg[] = "T_MSG_CHECK";
constexpr char kPushClientConfMsg[] = "T_MSG_PUSH_CLIENT_CONF";
constexpr char kResetPluginLaunchCountMsg[] = "T_MSG_RESET_PLUGIN_LAUNCH_COUNT";
// Asks the agent to stop in an orderly way (body "{}").
constexpr char kAgentShutdownMsg[] = "T_MSG_AGENT_SHUTDOWN";

// Local messages the console sends for the agent's hub.
constexpr char kNetworkNotifyMsg[] = "T_MSG_IPC_NETWORK_NOTIFY";
constexpr char kLoginRspMsg[] = "T_MSG_LOGIN_RSP";

// Messages the console receives.
constexpr char kEventMsg[] = "T_MSG_QUORVANE_EVENT";
constexpr char kAppErrorMsg[] = "T_MSG_QUORVANE_APPERROR";
constexpr char kCheckRspMsg[] = "T_MSG_CHECK_RSP";
constexpr char kTaskResultMsg[] = "T_MSG_PLUGIN_RTAP_RSP_QUORVANE";
// The agent's health values: a JSON object of text values, as its monitor collected them.
constexpr char kAgentHealthMsg[] = "T_MSG_AGENT_HEALTH";

}  // namespace console
