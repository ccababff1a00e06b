// The body of the server's T_MSG_PLUGIN_CLIENT_CONFIG, handed to the module's handler as the
// channel's delivery thread does. Each body meets protection on and then off, so that both the
// disable and the enable reach the emulated driver.

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/AgentScene.h"
#include "common/FuzzInput.h"
#include "handlers/PluginClientConfigMsgHandler.h"

namespace {

constexpr SELF_GUARD_STATE kStartStates[] = {SELF_GUARD_STATE_ON, SELF_GUARD_STATE_OFF};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string body = sgfuzz::InputText(data, size);
    for (const SELF_GUARD_STATE state : kStartStates) {
        sgfuzz::AgentScene scene(sgfuzz::AgentScene::InstalledIn(state));
        scene.Worker();
        CPluginClientConfigMsgHandler handler;
        handler.handler(body);
    }
    return 0;
}
