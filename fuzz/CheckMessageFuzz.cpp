// The body of the server's T_MSG_CHECK, handed to the module's handler as the channel's delivery
// thread does: acknowledged, decoded and queued for the worker (whose queue goes with the scene).
// A forced uninstall stays requested for the process; only the guard thread's start-up reads the
// request, and no target runs it.

#include <cstddef>
#include <cstdint>

#include "common/AgentScene.h"
#include "common/FuzzInput.h"
#include "handlers/SelfGuardCheckMsgHandler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    sgfuzz::AgentScene scene;
    scene.Worker();
    CSelfGuardCheckMsgHandler handler;
    handler.handler(sgfuzz::InputText(data, size));
    return 0;
}
