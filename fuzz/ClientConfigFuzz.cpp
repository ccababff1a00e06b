// The body of the server's T_MSG_PUSH_CLIENT_CONF, handed to the module's handler as the
// channel's delivery thread does. Every input starts from mode 0; the received flag only ever
// turns on and changes nothing the handler does.

#include <cstddef>
#include <cstdint>

#include "common/AgentScene.h"
#include "common/FuzzInput.h"
#include "handlers/ClientConfMsgForSelfGuardHandler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    sgfuzz::AgentScene scene;
    sgfuzz::AgentScene::ResetClientMode();
    CClientConfMsgForSelfGuardHandler handler;
    handler.handler(sgfuzz::InputText(data, size));
    return 0;
}
