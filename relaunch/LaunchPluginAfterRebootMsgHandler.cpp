#include "relaunch/LaunchPluginAfterRebootMsgHandler.h"

#include <exception>

#include "SelfGuardUtil/SelfGuardLog.h"
#include "relaunch/LaunchPluginAfterRebootConfig.h"

namespace {

constexpr char kLogSource[] = "LaunchPluginAfterRebootConfig";

}  // namespace

CLaunchPluginAfterRebootMsgHandler::CLaunchPluginAfterRebootMsgHandler() = default;

CLaunchPluginAfterRebootMsgHandler::~CLaunchPluginAfterRebootMsgHandler() = default;

// Edge: called by the host's delivery thread; nothing escapes.
void CLaunchPluginAfterRebootMsgHandler::handler(const std::string& message) noexcept
{
    try {
        // A refused list is logged where it is refused; the server gets no answer either way.
        static_cast<void>(CLaunchPluginAfterRebootConfig::UpdateConfig(message));
    } catch (const std::exception& error) {
        SG_LOG(SG_LOG_ERROR, "plugin launch config dropped: %s", error.what());
    } catch (...) {
        SG_LOG(SG_LOG_ERROR, "plugin launch config dropped");
    }
}
