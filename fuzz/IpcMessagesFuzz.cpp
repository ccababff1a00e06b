// Messages of the agent's local hub, several per input, handed to the module's IPC client as the
// hub's delivery thread does: one per line, the message name up to the first space and the body
// after it. Enough lines reach the fifth disconnect (protection off) and the thirty-first (the
// driver removed) on protection that this agent installed and switched on.

#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>

#include "Ipc.h"
#include "common/AgentScene.h"
#include "common/FuzzInput.h"
#include "handlers/SelfGuardIpc.h"

namespace {

// Well beyond the thirty-first disconnect; a removal may be tried for each line past it.
constexpr std::size_t kMaxMessages = 48;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    sgfuzz::AgentScene scene(sgfuzz::AgentScene::InstalledIn(SELF_GUARD_STATE_ON));
    scene.Worker();
    CSelfGuardIpc client;
    std::size_t handled = 0;
    for (const std::string& line : sgfuzz::SplitLines(sgfuzz::InputText(data, size))) {
        if (handled++ == kMaxMessages) {
            break;
        }
        IpcMsgInfo message;
        std::tie(message.strMsgName, message.strMsgBody) = sgfuzz::SplitWord(line);
        client.IpcRecvMsg(message);
    }
    return 0;
}
